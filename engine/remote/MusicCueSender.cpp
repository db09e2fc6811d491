/*
 * Follows the most recently enabled cue block in a folder of shared files and sends its audio as
 * Opus in RTP packets, with a JSON timing message beside each packet. The constructor starts one
 * thread, and its loop takes slots from the block's ring through rate conversion, gain and 20 ms
 * framing to the encoder and the send callback. A change of the slots' generation number restarts
 * the song timeline, while RTP numbering runs on. Callers share the stop flag and the
 * mutex-guarded status with that thread, and the destructor joins it.
 */
#include "remote/MusicCueSender.h"

#include "MusicCueIPC.h"
#include "PrivateFiles.h"
#include "SharedFileMapping.h"
#include "support/WallClock.h"

#include <opus.h>
#include <samplerate.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;

// A newly enabled block is noticed after about this long at most when the loop is not held up, and
// a block that failed to map is retried at the same pace.
constexpr auto kScanInterval = std::chrono::milliseconds(250);
constexpr auto kEmptySleep = std::chrono::milliseconds(2);
constexpr auto kIdleSleep = std::chrono::milliseconds(5);
// Output room for one converted slot. At the lowest accepted rate, 8000 Hz, the ratio is 6, so
// about 2730 input frames fit.
constexpr long kConverterRoomFrames = 16384;
constexpr std::uint64_t kNtpEraOffsetSeconds = 2208988800ull; // 1900 to 1970
constexpr const char* kSourceText = "Plugin input (pre-return)";

nlohmann::json offStatus()
{
    return {{"route", "direct"}, {"state", "off"}};
}

/** Closes a descriptor when it goes out of scope. */
struct FileDescriptor
{
    // A negative value means there is nothing to close, so the result of a failed open can be
    // wrapped directly.
    int fd = -1;
    explicit FileDescriptor(int value) : fd(value) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

/** A cue block file as it must be: a private file of ours (PrivateFiles.h) of the block's size. */
bool isAcceptableBlockFile(const struct stat& st)
{
    // The size must match exactly, because touching a mapped page that lies past the end of its
    // file kills the process.
    return privatefiles::isOurFile(st) && st.st_size == static_cast<off_t>(CueIPC::kFileBytes);
}

/**
    Opens a candidate without following a link and checks, on the opened descriptor,
    that it is still the file that lstat saw and still acceptable. Returns -1 otherwise.
*/
int openChecked(const std::string& path, const struct stat& seen, int flags)
{
    struct stat st {};
    const int fd = privatefiles::openOurFile(path, flags, st, &seen);
    if (fd >= 0 && !isAcceptableBlockFile(st))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file status travels with the path so that mapBlock can tell whether the path still names the
// file that the scan examined.
struct Candidate
{
    std::string path;
    struct stat st;
    std::uint64_t enableStampMs;
};

/**
    The active cue block with the largest enable stamp in the folder (on equal stamps the
    one listed later), or nothing. The folder must be a private folder of ours.
*/
std::optional<Candidate> findNewestActiveBlock(const std::string& folder)
{
    if (!privatefiles::isOurFolder(folder))
        return std::nullopt;

    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return std::nullopt;

    std::optional<Candidate> best;
    const std::size_t prefixLength = std::strlen(CueIPC::kFilePrefix);
    while (const dirent* entry = ::readdir(dir))
    {
        if (std::strncmp(entry->d_name, CueIPC::kFilePrefix, prefixLength) != 0)
            continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        if (!privatefiles::statOurFile(path, st) || !isAcceptableBlockFile(st))
            continue;

        // Closed at the end of this pass, also on the continue paths. The mapping made from it
        // stays valid without the descriptor.
        FileDescriptor file(openChecked(path, st, O_RDONLY));
        if (file.fd < 0)
            continue;
        SharedFileMapping view;
        // The scan needs the header alone and maps it read-only, so looking at a block cannot
        // alter it.
        if (!view.map(file.fd, CueIPC::kHeaderBytes, SharedFileMapping::Access::readOnly))
            continue;
        const auto* header = static_cast<const CueIPC::SharedData*>(view.data());
        const bool usable = CueIPC::hasValidHeader(*header) && (CueIPC::loadAcquire(header->active) & 1) != 0;
        const std::uint64_t stamp = CueIPC::loadAcquire(header->enableStampMs);
        // The flag and the stamp are copied out by now; header must not be used after this.
        view.unmap();

        if (usable && (!best || stamp >= best->enableStampMs))
            best = Candidate{path, st, stamp};
    }
    ::closedir(dir);
    return best;
}

/** Maps the followed block read-write into `mapping`: the block, or null (the mapping empty). */
CueIPC::SharedData* mapBlock(const Candidate& candidate, SharedFileMapping& mapping)
{
    mapping.unmap();
    FileDescriptor file(openChecked(candidate.path, candidate.st, O_RDWR));
    // Write access is needed because the reader advances readIndex inside the block.
    if (file.fd < 0 || !mapping.map(file.fd, CueIPC::kFileBytes))
        return nullptr;
    return static_cast<CueIPC::SharedData*>(mapping.data());
}

void putBigEndian16(std::uint8_t* out, std::uint16_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

void putBigEndian32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

/**
    RTP header (version 2, payload type 111, marker on the first packet of a generation)
    with one RFC 8285 one-byte header extension: element id 1, the absolute capture
    time as a 64-bit NTP timestamp; then the Opus packet.
*/
std::vector<std::uint8_t> buildRtpPacket(bool marker, std::uint16_t sequence, std::uint32_t timestamp,
                                         std::int64_t captureTimeMs, const std::uint8_t* opus, int opusBytes)
{
    // The header takes 28 bytes: 12 fixed, 4 to introduce the extension and 12 of extension data.
    // The Opus bytes follow at kRtpHeaderBytes.
    std::vector<std::uint8_t> packet(static_cast<std::size_t>(MusicCueSender::kRtpHeaderBytes + opusBytes), 0);
    std::uint8_t* p = packet.data();
    // Version 2 in the top two bits (0x80) plus the extension bit (0x10), with no padding and no
    // contributing sources.
    p[0] = 0x90;
    p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0x00) | MusicCueSender::kPayloadType);
    putBigEndian16(p + 2, sequence);
    putBigEndian32(p + 4, timestamp);
    putBigEndian32(p + 8, MusicCueSender::kSsrc);
    p[12] = 0xBE;
    p[13] = 0xDE;
    // The length counts 32-bit words: 1 element header byte, 8 timestamp bytes and 3 padding bytes
    // make 12 bytes, or 3 words.
    putBigEndian16(p + 14, 3);
    // The high four bits hold the element id 1, the low four the data length minus one: 7 stands
    // for 8 bytes.
    p[16] = 0x17;
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(captureTimeMs, 0));
    const auto seconds = static_cast<std::uint32_t>(ms / 1000 + kNtpEraOffsetSeconds);
    // The fraction is in units of 1/2^32 second: 500 ms gives (500 << 32) / 1000 = 0x80000000. The
    // shifted value is below 1000 * 2^32 and fits 64 bits.
    const auto fraction = static_cast<std::uint32_t>(((ms % 1000) << 32) / 1000);
    putBigEndian32(p + 17, seconds);
    putBigEndian32(p + 21, fraction);
    // bytes 25 to 27 stay zero (padding of the extension block)
    std::memcpy(p + MusicCueSender::kRtpHeaderBytes, opus, static_cast<std::size_t>(opusBytes));
    return packet;
}

// The frame bound keeps the converter from reading past the slot's samples. The rate bounds limit
// the conversion ratio to between 6 (8000 Hz) and 0.25 (192000 Hz).
bool isValidSlot(const CueIPC::Slot& slot)
{
    return slot.frames >= 1 && slot.frames <= CueIPC::kMaxFramesPerSlot && std::isfinite(slot.sampleRate)
           && slot.sampleRate >= 8000.0 && slot.sampleRate <= 192000.0;
}

// The product is tested as well as the sample: an infinite gain times 0 is not a number and
// becomes silence, while the same gain times 0.5 is clamped to 1.
float cueSample(float sample, float gain)
{
    if (!std::isfinite(sample))
        return 0.0f;
    const float scaled = sample * gain;
    if (std::isnan(scaled)) // a gain that is not a number
        return 0.0f;
    return std::clamp(scaled, -1.0f, 1.0f);
}

struct EncoderDeleter
{
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

struct ConverterDeleter
{
    void operator()(SRC_STATE* converter) const { src_delete(converter); }
};
} // namespace

MusicCueSender::MusicCueSender(SendFunction sendFunction, juce::File folder)
    : send(std::move(sendFunction)), cueFolder(std::move(folder)), statusJson(offStatus())
{
    // Started in the body, when all members are initialized, since run uses them at once.
    thread = std::thread([this] { run(); });
}

MusicCueSender::~MusicCueSender()
{
    // The loop looks at this flag once per pass, so the join waits for the current pass, including
    // a send in progress.
    stopRequested.store(true);
    if (thread.joinable())
        thread.join();
}

nlohmann::json MusicCueSender::status() const
{
    std::lock_guard<std::mutex> lock(statusMutex);
    return statusJson;
}

void MusicCueSender::setStatus(nlohmann::json value)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    statusJson = std::move(value);
}

// The encoder, the converter, the mapping and the counters are locals of this one thread and need
// no lock. If the encoder or the converter cannot be created the thread ends, and the status stays
// "off".
void MusicCueSender::run()
{
    int error = 0;
    std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
        opus_encoder_create(kSampleRate, CueIPC::kChannels, OPUS_APPLICATION_AUDIO, &error));
    if (encoder == nullptr || error != OPUS_OK)
        return;
    std::unique_ptr<SRC_STATE, ConverterDeleter> converter(src_new(SRC_SINC_FASTEST, CueIPC::kChannels, &error));
    if (converter == nullptr)
        return;

    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitrate));
    opus_encoder_ctl(encoder.get(), OPUS_SET_COMPLEXITY(kComplexity));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead));
    const int encoderDelayFrames = lookahead;
    const std::int64_t startWallMs = wallClockMs();
    const std::string folder = cueFolder.getFullPathName().toStdString();

    // An exception leaving the thread function would end the process, so a throwing callback
    // counts as a failed send, as does an empty one.
    auto callSend = [this](const std::vector<std::uint8_t>& packet, const nlohmann::json& message) {
        try
        {
            return send ? send(packet, message) : false;
        }
        catch (...)
        {
            return false;
        }
    };

    auto slot = std::make_unique<CueIPC::Slot>();
    std::vector<float> converted(static_cast<std::size_t>(kConverterRoomFrames * CueIPC::kChannels));
    std::vector<float> pending;
    // Less than one frame is left over between slots, so leftovers plus a full conversion fit
    // without reallocating.
    pending.reserve(converted.size() + kFrameSize * CueIPC::kChannels);
    std::vector<std::uint8_t> opus(kMaxOpusBytes);

    std::string currentFile;
    SharedFileMapping mapping; // the followed block
    Clock::time_point nextScanTime = Clock::now();
    std::uint64_t lastGeneration = 0;
    bool genIsPlaying = false;
    bool genPositionValid = false;
    std::int64_t genSongSamples = -1;
    double genSampleRate = 48000.0;
    std::int64_t samplesSinceGeneration = 0;
    std::uint32_t sequence = 0;
    std::uint32_t rtpTimestamp = 0;
    std::int64_t framesSent = 0;
    bool idleAnnounced = false;

    while (!stopRequested.load())
    {
        // 1. Look for the most recently enabled block now and then.
        const auto now = Clock::now();
        if (now >= nextScanTime)
        {
            const std::optional<Candidate> choice = findNewestActiveBlock(folder);
            const std::string chosen = choice ? choice->path : std::string();
            // An unchanged path keeps the mapping and its read position. On a change the leftover
            // samples go too, so that audio of two blocks is not joined in one frame.
            if (chosen != currentFile)
            {
                currentFile = chosen;
                mapping.unmap();
                pending.clear();
                if (choice)
                {
                    CueIPC::SharedData* block = mapBlock(*choice, mapping);
                    if (block != nullptr && CueIPC::hasValidHeader(*block))
                    {
                        // Start with what arrives from now on: the backlog is skipped.
                        lastGeneration = 0;
                        // With lastGeneration at 0, a first slot with any other number restarts
                        // the timeline in step 6, even if the previous block used that same
                        // number.
                        CueIPC::storeRelease(block->readIndex, CueIPC::loadAcquire(block->writeIndex));
                    }
                    else
                    {
                        // Follow nothing; the next scan tries again.
                        mapping.unmap();
                        currentFile.clear();
                    }
                }
            }
            nextScanTime = now + kScanInterval;
        }

        // 2. Nothing to follow: say so once per idle period.
        auto* block = static_cast<CueIPC::SharedData*>(mapping.data());
        // The flag is read on each pass, so a block that is switched off stops the stream without
        // waiting for the next scan.
        if (block == nullptr || (CueIPC::loadAcquire(block->active) & 1) == 0)
        {
            if (!idleAnnounced)
                callSend({}, nlohmann::json{{"streaming", false}, {"type", "cue_status"}});
            setStatus(offStatus());
            std::this_thread::sleep_for(kIdleSleep);
            idleAnnounced = true;
            continue;
        }

        // 3. Wait for the next slot.
        const std::uint64_t writeIndex = CueIPC::loadAcquire(block->writeIndex);
        const std::uint64_t readIndex = std::atomic_ref<std::uint64_t>(block->readIndex).load(std::memory_order_relaxed);
        if (readIndex == writeIndex)
        {
            std::this_thread::sleep_for(kEmptySleep);
            idleAnnounced = false;
            continue;
        }
        // The subtraction is unsigned, so a read index ahead of the write index is caught too: 5 -
        // 6 wraps to the largest 64-bit value.
        if (writeIndex - readIndex > static_cast<std::uint64_t>(CueIPC::kSlotCount))
        {
            // More pending than the ring holds: the indices are not what the writer
            // keeps, so the slots cannot be trusted. Catch up with the writer.
            CueIPC::storeRelease(block->readIndex, writeIndex);
            continue;
        }

        // 4. Copy the slot out and hand it back to the writer.
        std::memcpy(static_cast<void*>(slot.get()), &block->slots[readIndex % CueIPC::kSlotCount], sizeof(CueIPC::Slot));
        // Advanced after the copy, because the writer may reuse the slot from here on. The checks
        // and the conversion below work on the private copy, which cannot change under them.
        CueIPC::storeRelease(block->readIndex, readIndex + 1);
        idleAnnounced = false;

        // 5. Only slots with a usable frame count and rate.
        if (!isValidSlot(*slot))
            continue;

        // 6. A new generation restarts the timeline, the converter and the encoder.
        if (slot->generation != lastGeneration)
        {
            genIsPlaying = slot->isPlaying != 0;
            genPositionValid = slot->positionValid != 0;
            genSongSamples = slot->songSamples;
            genSampleRate = slot->sampleRate;
            pending.clear();
            src_reset(converter.get());
            opus_encoder_ctl(encoder.get(), OPUS_RESET_STATE);
            samplesSinceGeneration = 0;
            lastGeneration = slot->generation;
        }

        // 7. To 48 kHz.
        SRC_DATA data {};
        data.data_in = slot->samples;
        data.input_frames = slot->frames;
        data.data_out = converted.data();
        data.output_frames = kConverterRoomFrames;
        // More slots follow, so the converter keeps its filter tail and joins this slot smoothly
        // to the next.
        data.end_of_input = 0;
        // Output over input rate: 44100 Hz gives about 1.088, so 441 frames become about 480.
        data.src_ratio = static_cast<double>(kSampleRate) / slot->sampleRate;
        // If the converter fails or does not take the whole slot, the slot is dropped along with
        // any output it produced.
        if (src_process(converter.get(), &data) != 0 || data.input_frames_used != slot->frames)
            continue;

        // 8. Gain, with anything that is not a number silenced.
        const float gain = CueIPC::loadAcquire(block->gain);
        const std::size_t convertedSamples = static_cast<std::size_t>(data.output_frames_gen) * CueIPC::kChannels;
        for (std::size_t i = 0; i < convertedSamples; ++i)
            pending.push_back(cueSample(converted[i], gain));

        // 9. Encode and send every complete 20 ms frame.
        constexpr std::size_t frameSamples = static_cast<std::size_t>(kFrameSize) * CueIPC::kChannels;
        std::size_t consumed = 0;
        while (pending.size() - consumed >= frameSamples)
        {
            const opus_int32 bytes = opus_encode_float(encoder.get(), pending.data() + consumed, kFrameSize,
                                                       opus.data(), kMaxOpusBytes);
            // Counted before the error check, so a frame that cannot be encoded is skipped and the
            // loop still ends.
            consumed += frameSamples;
            if (bytes <= 0)
                continue;

            // Converts the 48 kHz count back to the host's rate: 96000 samples at a host rate of
            // 44100 are 88200. Working from the total each time keeps rounding errors from adding
            // up. A stopped transport stays at its position.
            const std::int64_t elapsed =
                genIsPlaying ? std::llround(genSampleRate * static_cast<double>(samplesSinceGeneration) / kSampleRate)
                             : 0;
            const std::int64_t songSamples = genSongSamples + elapsed;
            // Capture time advances with the audio sent, 48 frames to the millisecond: at
            // framesSent 48000 it is startWallMs + 1000.
            const std::int64_t captureTimeMs = startWallMs + framesSent / 48;
            // Extrapolated from the current slot: at 120 bpm, a frame 24000 samples later at 48000
            // Hz is 0.5 seconds on, which adds 1 quarter note. The distance is negative when the
            // frame began with samples left from an earlier slot.
            const double ppq =
                slot->ppq
                + (genIsPlaying ? slot->bpm * (static_cast<double>(songSamples - slot->songSamples) / genSampleRate) / 60.0
                                : 0.0);

            const nlohmann::json message{{"type", "cue_timing"},
                                         {"rtpTimestamp", rtpTimestamp},
                                         {"captureTimeMs", captureTimeMs},
                                         {"generation", lastGeneration},
                                         {"songSamples", songSamples},
                                         {"hostSampleRate", genSampleRate},
                                         {"ppq", ppq},
                                         {"bpm", slot->bpm},
                                         {"isPlaying", genIsPlaying},
                                         {"positionValid", genPositionValid},
                                         {"encoderDelayFrames", encoderDelayFrames}};
            // The count is zero until the generation's first packet has gone to the callback, so
            // that one carries the marker. The sequence is cut to 16 bits and wraps from 65535 to
            // 0.
            const auto packet = buildRtpPacket(samplesSinceGeneration == 0, static_cast<std::uint16_t>(sequence),
                                               rtpTimestamp, captureTimeMs, opus.data(), bytes);
            const bool ok = callSend(packet, message);

            setStatus({{"droppedBlocks", CueIPC::loadAcquire(block->droppedBlocks)},
                       {"isPlaying", genIsPlaying},
                       {"route", "direct"},
                       {"rtpTimestamp", rtpTimestamp},
                       {"source", kSourceText},
                       {"state", ok ? "streaming" : "waiting"}});

            // These advance even when the send failed. The packet is not repeated, and the
            // receiver sees a gap in the numbering rather than shifted time.
            sequence += 1;
            rtpTimestamp += kFrameSize;
            framesSent += kFrameSize;
            samplesSinceGeneration += kFrameSize;
        }
        // One erase after the loop moves the leftover samples to the front, where the next slot's
        // audio is appended to them.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    }
}
