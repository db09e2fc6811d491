/*
 * Creates the shared audio ring in a mapped file and writes sample blocks into it for a reader on
 * the other side of the mapping. createRing comes first and leaves an idle header; writeSamples
 * then takes that ring, splits each block into chunks, and stamps level and time once all are in.
 * The two sides meet through a pair of running frame counts, whose difference is the unread audio.
 * Both counts are moved here without a lock or a compare-and-swap, so calls to writeSamples on one
 * ring must not overlap.
 */
#include "livemic/LiveMicRingWriter.h"

#include "PrivateFiles.h"
#include "support/TestTimings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace livemic
{
namespace
{
constexpr uint64_t kCapacity = LiveMicIPC::kCapacityFrames;
// A single write never exceeds this, so a cut always leaves room for it.
constexpr size_t kChunkFrames = kCapacity / 2;

float sanitise(float sample)
{
    // NaN needs its own test because std::clamp would hand it back unchanged; infinities do clamp,
    // to 1 or -1.
    if (std::isnan(sample))
        return 0.0f;
    return std::clamp(sample, -1.0f, 1.0f);
}

/** One write of at most kChunkFrames samples. */
void writeChunk(LiveMicIPC::SharedData& ring, const float* samples, size_t n, const RingTrim& trim, uint64_t nowMs,
                RingWriteResult& result, double& peak, double& sumSquares)
{
    uint64_t w = ring.writeIndex.load(std::memory_order_relaxed);
    const uint64_t r = ring.readIndex.load(std::memory_order_relaxed);
    // A read index ahead of the write index counts as an empty ring; the unsigned subtraction
    // would otherwise wrap to a huge fill.
    const uint64_t fill = r > w ? 0 : w - r;
    // The read position that leaves just the newest keepFrames unread. With no more than
    // keepFrames written so far, a cut discards everything unread instead.
    const uint64_t cut = w > trim.keepFrames ? w - trim.keepFrames : w;

    if (fill + n > kCapacity)
    {
        // Room is made even while the plugin is reading. For the chunk to fit afterwards,
        // keepFrames plus n must stay within the capacity.
        ring.readIndex.store(cut, std::memory_order_release);
        ring.overrunCount.fetch_add(1, std::memory_order_relaxed);
        ring.latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
        result.overrun = true;
    }
    else if (!pluginIsReading(ring.lastReadMs.load(std::memory_order_acquire), nowMs)
             && fill > std::min(trim.keepFrames + trim.slackFrames, kCapacity - n) && r < cut)
    {
        // With nobody reading, the backlog is cut early so that a returning reader starts near
        // live audio. With w 10000, r 4000, keepFrames 3840 and slackFrames 960, the fill of 6000
        // exceeds 4800, so r moves to 6160 and 2160 frames are dropped. The r < cut test keeps the
        // index from going backwards.
        ring.readIndex.store(cut, std::memory_order_release);
        ring.droppedFrames.fetch_add(cut - r, std::memory_order_relaxed);
        ring.latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
        result.idleTrim = true;
    }

    for (size_t i = 0; i < n; ++i)
    {
        const float sample = sanitise(samples[i]);
        // The indexes count frames and never wrap at the capacity; only the slot does.
        ring.samples[w % kCapacity] = sample;
        ++w;
        peak = std::max(peak, static_cast<double>(std::fabs(sample)));
        sumSquares += static_cast<double>(sample) * static_cast<double>(sample);
    }
    // The release store publishes the samples above, and the stamp mark set in writeSamples, to a
    // reader that acquires this index.
    ring.writeIndex.store(w, std::memory_order_release);
    ring.framesWritten.store(w, std::memory_order_release);
}

std::string folderOf(const std::string& path)
{
    // "/tmp/ring" gives "/tmp", "/ring" gives "/", and a bare "ring" gives ".".
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
}

/** The header of an idle ring: the layout, this generation, no session, counters at zero. */
void writeIdleHeader(LiveMicIPC::SharedData& ring, uint64_t generation)
{
    // The sample area is not cleared: with both indexes at zero, nothing left in it counts as
    // unread.
    constexpr auto rel = std::memory_order_release;
    std::memcpy(ring.magic, LiveMicIPC::kMagic, sizeof ring.magic);
    ring.version = LiveMicIPC::kVersion;

    ring.generation.store(generation, rel);
    ring.capacityFrames = LiveMicIPC::kCapacityFrames;
    ring.reserved.store(0, rel);
    ring.activeFlag.store(0, rel);
    ring.sampleRate.store(LiveMicIPC::kSampleRate, rel);
    ring.channels.store(LiveMicIPC::kChannels, rel);
    for (auto* field : { &ring.writeIndex, &ring.readIndex, &ring.droppedFrames, &ring.overrunCount,
                         &ring.underrunCount, &ring.framesWritten, &ring.framesRead, &ring.packetsReceived,
                         &ring.bytesReceived, &ring.lastWriteMs })
        field->store(0, rel);
    ring.currentRmsDb.store(-100.0f, rel);
    ring.packetDurationMs.store(20, rel);
    // 3840 frames are 80 ms at 48000 Hz, and the 960 below are 20 ms.
    ring.targetFrames.store(3840, rel);
    ring.pluginSafetyFrames.store(960, rel);
    ring.pluginBufferFillMs.store(0, rel);
    ring.hostBlockSize.store(0, rel);
    ring.hostSampleRate.store(48000, rel);
    for (auto* field : { &ring.latencyTrimCount, &ring.lastReadMs, &ring.sharedMemoryWriteTimestampNs,
                         &ring.packetReceivedTimestampNs, &ring.androidCaptureTimestampNs,
                         &ring.androidPacketCreatedTimestampNs, &ring.androidPacketSentTimestampNs })
        field->store(0, rel);
    std::memset(ring.activeRoute, 0, sizeof ring.activeRoute);
}
} // namespace

RingCreation createRing(const std::string& path, uint64_t generation, SharedFileMapping& mapping)
{
    // Pointers into an earlier mapping are invalid from here on, even if creation then fails.
    mapping.unmap();
    // The folder and the file must be the user's own and private; neither is ever followed
    // through a symbolic link, and an existing one with other rights is left as it is.
    if (!privatefiles::makeOurFolder(folderOf(path)))
        return RingCreation::refused;

    struct stat opened {};
    const int fd = privatefiles::openOurFile(path, O_CREAT | O_RDWR, opened);
    if (fd < 0)
        return RingCreation::refused;
    // The file must reach its full size before it is mapped, since touching a mapped page beyond
    // the end of a file raises SIGBUS.
    if (::ftruncate(fd, static_cast<off_t>(LiveMicIPC::kFileSize)) != 0)
    {
        ::close(fd);
        return RingCreation::refused;
    }

    // Map the descriptor that passed the checks, so that nothing can be swapped in between.
    const bool mapped = mapping.map(fd, LiveMicIPC::kFileSize);
    ::close(fd);
    if (!mapped)
        return RingCreation::notMapped;
    writeIdleHeader(*static_cast<LiveMicIPC::SharedData*>(mapping.data()), generation);
    return RingCreation::created;
}

bool pluginIsReading(uint64_t lastReadMs, uint64_t nowMs)
{
    // Zero, as the idle header sets it, means no read has happened yet.
    if (lastReadMs == 0)
        return false;
    static const auto window = static_cast<uint64_t>(
        testtimings::get("livePluginReadWindow", std::chrono::milliseconds(1500)).count());
    // A read stamped at or after nowMs counts as current, which also keeps the subtraction from
    // wrapping. With a 1500 ms window, a read 1499 ms old still counts and one 1500 ms old does
    // not.
    return lastReadMs >= nowMs || nowMs - lastReadMs < window;
}

RingWriteResult writeSamples(LiveMicIPC::SharedData* ring, const float* samples, size_t n, const RingTrim& trim,
                             uint64_t nowMs, uint64_t nowNs)
{
    RingWriteResult result;
    if (n == 0)
        return result;

    double peak = 0.0;
    double sumSquares = 0.0;
    if (ring != nullptr)
    {
        // The stamp is marked as being written before the index moves, and the write's own
        // stamp stored after it (LiveMicIPC::kStampBeingWritten): a reader never pairs the
        // new index with the last write's stamp.
        ring->sharedMemoryWriteTimestampNs.store(LiveMicIPC::kStampBeingWritten, std::memory_order_relaxed);
        // Each chunk checks the fill afresh, while peak and sumSquares run on across chunks so
        // that the levels describe the whole block.
        for (size_t done = 0; done < n; done += kChunkFrames)
            writeChunk(*ring, samples + done, std::min(kChunkFrames, n - done), trim, nowMs, result, peak, sumSquares);
    }
    else
    {
        // Without a ring the levels are still measured, from samples sanitised the same way.
        for (size_t i = 0; i < n; ++i)
        {
            const float sample = sanitise(samples[i]);
            peak = std::max(peak, static_cast<double>(std::fabs(sample)));
            sumSquares += static_cast<double>(sample) * static_cast<double>(sample);
        }
    }

    // Silence reports -100 because the logarithm of zero is minus infinity. A peak of 0.5 gives
    // about -6 dB.
    result.peakDb = peak > 0.0 ? static_cast<float>(20.0 * std::log10(peak)) : -100.0f;
    result.rmsDb = sumSquares > 0.0
                       ? 20.0f * std::log10(static_cast<float>(std::sqrt(sumSquares / static_cast<double>(n))))
                       : -100.0f;

    if (ring != nullptr)
    {
        ring->currentRmsDb.store(result.rmsDb, std::memory_order_release);
        ring->lastWriteMs.store(nowMs, std::memory_order_release);
        // Stored last, so a reader that acquires this stamp also sees the level and write time
        // belonging to it.
        ring->sharedMemoryWriteTimestampNs.store(nowNs, std::memory_order_release);
        result.writeTimestampNs = nowNs;
    }
    return result;
}
} // namespace livemic
