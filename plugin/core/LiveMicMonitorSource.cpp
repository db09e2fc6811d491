#include "core/LiveMicMonitorSource.h"

#include "core/FiniteSamples.h"
#include "LiveMicIPC.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

namespace
{
using LiveMicIPC::SharedData;

constexpr uint64_t kCapacity = LiveMicIPC::kCapacityFrames;
constexpr uint32_t kMaxLagFrames = 24000;
// How far above its target the reader may start playing after priming (10 ms).
constexpr uint64_t kMostAboveTargetAtStart = 480;
// The fewest host frames an underrun fades out over; with fewer left the last sample ramps
// to silence over the block.
constexpr int minimumFadeOutFrames = 16;
// The ring frames an underrun's fade-out spans at least (about 2.7 ms).
constexpr size_t kFadeOutInputFrames = 128;

/** What a late writer owes the fill, in ring frames, for the steering's measurement. While
    the engine waits for a missing packet it writes nothing and the fill falls, but what is
    played is no later for that: the packets queued behind the gap follow at once and the
    fill is back where it was. Once the writer is later than a packet and the block that
    reads it, the fill is measured as the packet rhythm leaves it on average (where it was
    at the last write, less half a packet) rather than as it falls; otherwise the steering
    would slow the reader in every such wait and raise the latency by their average. At
    most the target. */
uint64_t framesOwedByWriter(uint64_t readSinceWrite, uint32_t packetMs, uint64_t blockFrames, uint64_t target) noexcept
{
    const uint64_t packet = static_cast<uint64_t>(std::clamp<uint32_t>(packetMs, 1, 100)) * (LiveMicIPC::kSampleRate / 1000);
    return readSinceWrite > packet + blockFrames ? std::min(readSinceWrite - packet / 2, target) : 0;
}

bool hasRingIdentity(const SharedData& ring) noexcept
{
    return std::memcmp(ring.magic, LiveMicIPC::kMagic, sizeof ring.magic) == 0 && ring.version == LiveMicIPC::kVersion;
}

bool isPlayable(const SharedData& ring) noexcept
{
    return hasRingIdentity(ring) && ring.sampleRate.load(std::memory_order_acquire) == LiveMicIPC::kSampleRate;
}

/** The ring file as the engine makes it: a regular file of ours with mode 0600. */
bool isAcceptableRingFile(const struct stat& st) noexcept
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600;
}

/** The ring's folder as the engine makes it: a directory of ours with mode 0700. */
bool isAcceptableRingFolder(const std::string& folder) noexcept
{
    struct stat st = {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
           && (st.st_mode & 07777) == 0700;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
}

uint64_t steadyMilliseconds() noexcept
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

float levelDb(float value) noexcept
{
    return value > 0.0f ? std::max(20.0f * std::log10(value), -100.0f) : -100.0f;
}

/** Closes a descriptor when it goes out of scope. */
struct Descriptor
{
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
/** The most frames one call of the converter takes in or gives out for blocks of up to
    `block` host frames, `ringPerHost` ring frames each: the block itself, or the input it
    asks for at the highest speed with the filter's look-ahead and history, with room to
    spare. */
int converterFrames(int block, double ringPerHost)
{
    return static_cast<int>(std::max<double>(block, std::ceil(block * ringPerHost * RateConverter::maximumSpeed))) + 4096;
}
} // namespace

LiveMicMonitorSource::LiveMicMonitorSource(juce::File file) : LiveMicMonitorSource(std::move(file), ReaderTiming {}) {}

LiveMicMonitorSource::LiveMicMonitorSource(juce::File file, ReaderTiming readerTiming)
    : ringFile(std::move(file)), timing(readerTiming)
{
    resampler.prepare(1, LiveMicIPC::kSampleRate, LiveMicIPC::kSampleRate, converterFrames(32768, 1.0), true);
    inputBuffer.resize(static_cast<size_t>(resampler.inputFramesFor(32768, RateConverter::maximumSpeed))
                       + static_cast<size_t>(resampler.primeFrames()) + 16);
    outputBuffer.resize(32768);
    readerThread = std::thread([this] { readerLoop(); });
}

LiveMicMonitorSource::~LiveMicMonitorSource()
{
    {
        const std::lock_guard<std::mutex> lock(readerMutex);
        stopReader = true;
    }
    readerWake.notify_all();
    readerThread.join();
    header.store(nullptr, std::memory_order_release);
    retiredMappings.clear();
    currentMapping.reset();
}

//==============================================================================
// Reader thread

void LiveMicMonitorSource::readerLoop()
{
    std::unique_lock<std::mutex> lock(readerMutex);
    while (! stopReader)
    {
        lock.unlock();
        readerPass();
        readerPasses.fetch_add(1, std::memory_order_acq_rel);
        lock.lock();
        if (stopReader)
            break;
        // Any notify ends the wait early, so the editor and prepareToPlay need not take the mutex.
        readerWake.wait_for(lock, std::chrono::milliseconds(timing.pollMs));
    }
}

bool LiveMicMonitorSource::publishedHeaderIsCurrent(uint64_t device, uint64_t inode) const
{
    const auto* published = header.load(std::memory_order_acquire);
    return published != nullptr && device == mappedDevice && inode == mappedInode && isPlayable(*published);
}

void LiveMicMonitorSource::readerPass()
{
    // A replaced mapping goes once the audio thread has left the block it may have been
    // reading it in and every view that may have loaded it has ended.
    std::erase_if(retiredMappings, [&](const RetiredMapping& r) {
        return audioEpoch.hasMovedOn(r.audioStamp) && viewEpoch.hasMovedOn(r.viewStamp);
    });

    const std::string path = ringFile.getFullPathName().toStdString();
    if (path.empty())
        return;
    struct stat seen = {};
    if (::lstat(path.c_str(), &seen) != 0 || ! isAcceptableRingFile(seen))
        return;
    if (! isAcceptableRingFolder(folderOf(path)))
        return;
    if (::lstat(path.c_str(), &seen) != 0 || ! isAcceptableRingFile(seen))
        return;
    const auto device = static_cast<uint64_t>(seen.st_dev);
    const auto inode = static_cast<uint64_t>(seen.st_ino);
    if (publishedHeaderIsCurrent(device, inode))
        return;
    if (seen.st_size != static_cast<off_t>(ringFileBytes))
        return;

    // Everything is checked again on the descriptor that is mapped, so that a file swapped
    // in after the lstat is never the one mapped.
    Descriptor file { ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) };
    if (file.fd < 0)
        return;
    struct stat opened = {};
    if (::fstat(file.fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino
        || ! isAcceptableRingFile(opened) || opened.st_size != static_cast<off_t>(ringFileBytes))
        return;

    auto mapping = std::make_unique<SharedFileMapping>();
    if (! mapping->map(file.fd, static_cast<size_t>(ringFileBytes)))
        return;
    if (! hasRingIdentity(*static_cast<const SharedData*>(mapping->data())))
        return;

    header.store(static_cast<SharedData*>(mapping->data()), std::memory_order_seq_cst);
    if (currentMapping != nullptr)
        retiredMappings.push_back({ audioEpoch.stamp(), viewEpoch.stamp(), std::move(currentMapping) });
    currentMapping = std::move(mapping);
    mappedDevice = device;
    mappedInode = inode;
}

//==============================================================================
// Host side

void LiveMicMonitorSource::prepareToPlay(int samplesPerBlockExpected, double sampleRate)
{
    hostSampleRate = sampleRate;
    hostBlockSize = samplesPerBlockExpected;
    rampLength = std::isfinite(sampleRate) && sampleRate > 0.0 ? static_cast<int>(std::min(std::floor(sampleRate * 0.05), 1.0e6)) : 0;
    currentGain = targetGain;
    rampRemaining = 0;
    baseRatio = sampleRate > 8000.0 ? 48000.0 / sampleRate : 6.0;

    // The converter's ratio is output frames per ring frame.
    const int blk = std::max(samplesPerBlockExpected, 32768);
    resampler.prepare(1, LiveMicIPC::kSampleRate, LiveMicIPC::kSampleRate / baseRatio, converterFrames(blk, baseRatio), true);
    steering.reset();
    inputBuffer.assign(static_cast<size_t>(resampler.inputFramesFor(blk, RateConverter::maximumSpeed))
                           + static_cast<size_t>(resampler.primeFrames()) + 16,
                       0.0f);
    outputBuffer.assign(static_cast<size_t>(blk), 0.0f);
    readerWake.notify_all();
    resetRequested.store(true, std::memory_order_release);
    peakDb.store(-100.0f, std::memory_order_relaxed);
    rmsDb.store(-100.0f, std::memory_order_relaxed);
}

void LiveMicMonitorSource::releaseResources() {}

bool LiveMicMonitorSource::isRingActive() noexcept
{
    const ThreadEpoch::Scope inUse(audioEpoch);
    const auto* ring = inUse.load(header);
    return ring != nullptr && (ring->activeFlag.load(std::memory_order_acquire) & 1) != 0;
}

//==============================================================================
// Audio thread

float LiveMicMonitorSource::gainFactor() noexcept
{
    const float db = gainDb.raw();
    if (std::memcmp(&db, &derivedForDb, sizeof db) != 0)
    {
        derivedLinear = LiveMicGain::linearFor(db);
        derivedForDb = db;
    }
    return derivedLinear;
}

void LiveMicMonitorSource::setMeters(float peak, float rms) noexcept
{
    peakDb.store(peak, std::memory_order_relaxed);
    rmsDb.store(rms, std::memory_order_relaxed);
}

void LiveMicMonitorSource::silenceRamp(const juce::AudioSourceChannelInfo& info) noexcept
{
    const int n = info.numSamples;
    lastBlockSilent = n <= 0 || lastOutput == 0.0f;
    if (! lastBlockSilent)
    {
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        {
            float* out = info.buffer->getWritePointer(c, info.startSample);
            for (int k = 0; k < n; ++k)
                out[k] = lastOutput * (1.0f - static_cast<float>(k + 1) / static_cast<float>(n));
        }
    }
    lastOutput = 0.0f;

    if (rampRemaining > n)
    {
        currentGain += rampStep * static_cast<float>(n);
        rampRemaining -= n;
    }
    else
    {
        currentGain = targetGain;
        rampRemaining = 0;
    }

    setMeters(std::max(peakDb.load(std::memory_order_relaxed) - 6.0f, -100.0f),
              std::max(rmsDb.load(std::memory_order_relaxed) - 6.0f, -100.0f));
}

void LiveMicMonitorSource::copyFromRing(const SharedData& ring, uint64_t first, size_t count, float* to) noexcept
{
    const size_t start = static_cast<size_t>(first % kCapacity);
    const size_t head = std::min(count, static_cast<size_t>(kCapacity) - start);
    std::memcpy(to, ring.samples + start, head * sizeof(float));
    for (size_t done = head; done < count;)
    {
        const size_t chunk = std::min(count - done, static_cast<size_t>(kCapacity));
        std::memcpy(to + done, ring.samples, chunk * sizeof(float));
        done += chunk;
    }
    // The ring is outside input: the engine writes PCM within +-1, anything else (NaN,
    // infinity, a torn page) must not reach the converter, the meters or the output.
    for (size_t k = 0; k < count; ++k)
        to[k] = FiniteSamples::clampToUnit(to[k]);
}

void LiveMicMonitorSource::restartConverter(const SharedData& ring, uint64_t w) noexcept
{
    // The converter's history is the session's own audio before readPos when the ring
    // still holds it, zeros for whatever part it does not.
    resampler.reset();
    const auto wanted = static_cast<uint64_t>(resampler.primeFrames());
    uint64_t have = std::min(wanted, readPos);
    if (readPos > w || w - (readPos - have) > kCapacity || have > inputBuffer.size())
        have = 0;
    if (have > 0)
        copyFromRing(ring, readPos - have, static_cast<size_t>(have), inputBuffer.data());
    resampler.primeInterleaved(inputBuffer.data(), static_cast<int>(have));
}

size_t LiveMicMonitorSource::extendForFadeOut(const SharedData& ring, uint64_t w, size_t count) noexcept
{
    // Too few frames left to fade over without a click: they are continued by their odd
    // reflection about the last one (its value and slope carry on), from the frames before
    // it, which the ring still holds behind the read position.
    const uint64_t end = readPos + count;
    if (count >= kFadeOutInputFrames || end == 0 || kFadeOutInputFrames > inputBuffer.size() || end > w
        || w - (end - std::min<uint64_t>(end, kFadeOutInputFrames)) > kCapacity)
        return count;
    const size_t extra = std::min<size_t>(kFadeOutInputFrames - count, static_cast<size_t>(end - 1));
    if (extra == 0)
        return count;
    // The frames [end - 1 - extra, end - 1), oldest first, behind the remainder.
    float* reflected = inputBuffer.data() + count;
    copyFromRing(ring, end - 1 - extra, extra, reflected);
    const float last = count > 0 ? inputBuffer[count - 1] : FiniteSamples::clampToUnit(ring.samples[(end - 1) % kCapacity]);
    std::reverse(reflected, reflected + extra);
    for (size_t k = 0; k < extra; ++k)
        reflected[k] = FiniteSamples::clampToUnit(2.0f * last - reflected[k]);
    return count + extra;
}

void LiveMicMonitorSource::holdForOfflineBlock() noexcept
{
    resumeAfterOffline = true;
    needsPrime = true;
    lastOutput = 0.0f;
    lastBlockSilent = true;
    // The gain starts again from zero: the first real-time block fades in.
    currentGain = targetGain = 0.0f;
    rampRemaining = 0;
    setMeters(std::max(peakDb.load(std::memory_order_relaxed) - 6.0f, -100.0f),
              std::max(rmsDb.load(std::memory_order_relaxed) - 6.0f, -100.0f));
}

void LiveMicMonitorSource::getNextAudioBlock(const juce::AudioSourceChannelInfo& info)
{
    const int n = info.numSamples;
    info.clearActiveBufferRegion();
    lastBlockSilent = true;
    if (n <= 0 || info.buffer == nullptr || info.buffer->getNumChannels() <= 0)
        return;

    // 2. The gain the output moves to.
    const bool monitoring = monitor.load(std::memory_order_acquire);
    float g = 0.0f;
    if (monitoring)
    {
        g = gainFactor();
        if (safe.load(std::memory_order_acquire))
            g = std::min(g, 1.0f);
        if (muted.load(std::memory_order_acquire))
            g = 0.0f;
    }
    if (g != targetGain)
    {
        if (rampLength <= 0)
        {
            currentGain = targetGain = g;
            rampRemaining = 0;
        }
        else
        {
            targetGain = g;
            rampRemaining = rampLength;
            rampStep = (g - currentGain) / static_cast<float>(rampLength);
        }
    }

    // 3. A ring that plays. The header stays mapped while this block is in the epoch.
    const ThreadEpoch::Scope inUse(audioEpoch);
    SharedData* ring = inUse.load(header);
    if (ring == nullptr || ! isPlayable(*ring) || (ring->activeFlag.load(std::memory_order_acquire) & 1) == 0)
    {
        needsPrime = true;
        silenceRamp(info);
        return;
    }

    // 4. Resynchronise on a new session, a restarted ring, a reset, or after offline
    // blocks (during which the ring went on without this reader).
    const uint64_t w = ring->writeIndex.load(std::memory_order_acquire);
    const uint64_t generation = ring->generation.load(std::memory_order_acquire);
    const uint32_t targetFrames = ring->targetFrames.load(std::memory_order_acquire);
    const bool reset = resetRequested.exchange(false, std::memory_order_acq_rel);
    if (generation != lastGeneration || w < readPos || reset || resumeAfterOffline)
    {
        if (generation != lastGeneration || reset)
            steering.reset();
        resumeAfterOffline = false;
        const uint64_t lag = std::min(targetFrames, kMaxLagFrames);
        readPos = w > lag ? w - lag : w;
        lastGeneration = generation;
        lastOutput = 0.0f;
        needsPrime = true;
        lastSeenWrite = w;
        readSinceWrite = 0;
        converterAhead = false;
        restartConverter(*ring, w);
        targetGain = currentGain = 0.0f;
        rampRemaining = 0;
        if (monitoring)
        {
            ring->readIndex.store(readPos, std::memory_order_release);
            ring->pluginBufferFillMs.store(0, std::memory_order_release);
        }
    }

    if (w != lastSeenWrite)
    {
        lastSeenWrite = w;
        readSinceWrite = 0;
    }

    // 5. What this block needs from the ring.
    auto needed = static_cast<uint64_t>(resampler.inputFramesFor(n, steering.speed()));
    if (needed > inputBuffer.size() || static_cast<size_t>(n) > outputBuffer.size())
    {
        silenceRamp(info);
        return;
    }

    // 6. Fill and target.
    uint64_t avail = std::min<uint64_t>(w - readPos, kCapacity);
    const uint32_t safety = ring->pluginSafetyFrames.load(std::memory_order_acquire);
    const uint64_t tgt = std::min<uint64_t>(std::max<uint64_t>({ needed, safety, targetFrames }), kMaxLagFrames);

    // 7. Too much buffered: cut back to the target. The threshold is negative for very
    // large blocks; then, and while the ring holds no more than the target, nothing moves.
    const int64_t threshold = std::min<int64_t>(static_cast<int64_t>(n) + 2 * static_cast<int64_t>(tgt),
                                                static_cast<int64_t>(kCapacity) - 2 * static_cast<int64_t>(n));
    if (threshold > 0 && static_cast<int64_t>(avail) > threshold && w > tgt)
    {
        readPos = w - tgt;
        if (monitoring)
            ring->latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
        avail = w - readPos;
        restartConverter(*ring, w);
    }

    // Further behind than the ring holds: the oldest frames this block would read have been
    // overwritten. Only blocks of about 24000 frames and more get here (the trim above cannot
    // run for them, and their target is below what they need). Jump, counted as a trim, to
    // halfway between what the block needs and what the ring holds, so that this block
    // plays and the next one still finds its frames whether the writer runs ahead or not.
    if (w - readPos > kCapacity)
    {
        readPos = w - (needed < kCapacity ? (needed + kCapacity) / 2 : kCapacity);
        if (monitoring)
            ring->latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
        avail = w - readPos;
        restartConverter(*ring, w);
    }

    // 8. Priming: start only once the target is buffered, and then from silence: a gain ramp
    // that ran out while priming would otherwise let the audio start with a click.
    if (needsPrime)
    {
        if (avail < tgt)
        {
            silenceRamp(info);
            return;
        }
        needsPrime = false;
        // After an underrun the audio held back behind it may arrive all at once: what is
        // buffered beyond the target then is time the silence inserted. Playing from
        // silence anyway, the reader starts no more than a little above the target; the
        // steering takes the rest back.
        const uint64_t startFill = std::max<uint64_t>(tgt + kMostAboveTargetAtStart, needed);
        if (avail > startFill && w >= startFill)
        {
            readPos = w - startFill;
            if (monitoring)
                ring->latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
            restartConverter(*ring, w);
            // A restarted converter takes its look-ahead on top of the block: the reader
            // starts that much further back, so that what it plays is as far behind as meant.
            const auto withLookAhead = static_cast<uint64_t>(resampler.inputFramesFor(n, steering.speed()));
            if (withLookAhead > needed && readPos >= withLookAhead - needed
                && w - (readPos - (withLookAhead - needed)) <= kCapacity)
            {
                readPos -= withLookAhead - needed;
                restartConverter(*ring, w);
            }
            avail = w - readPos;
        }
        else if (converterAhead)
            restartConverter(*ring, w);
        converterAhead = false;
        // The block takes whatever the converter now needs, its look-ahead included.
        needed = static_cast<uint64_t>(resampler.inputFramesFor(n, steering.speed()));
        if (needed > inputBuffer.size())
        {
            silenceRamp(info);
            return;
        }
        // The fill has just been rebuilt: the steering measures afresh from it.
        steering.restart((static_cast<double>(avail) - static_cast<double>(tgt)) / LiveMicIPC::kSampleRate);
        currentGain = 0.0f;
        rampRemaining = targetGain != 0.0f ? rampLength : 0;
        rampStep = rampRemaining > 0 ? targetGain / static_cast<float>(rampRemaining) : 0.0f;
    }

    // 9. Underrun: the ring holds less than this block needs. What it holds is played and
    // faded out; the reader then primes again.
    const bool underrun = avail < needed;
    if (underrun)
    {
        if (monitoring)
            ring->underrunCount.fetch_add(1, std::memory_order_relaxed);
        needsPrime = true;
    }

    // 10. The speed the steering chose after the last block.
    resampler.setSpeed(steering.speed());

    // 11. The frames this block may read.
    size_t count = static_cast<size_t>(underrun ? avail : needed);
    copyFromRing(*ring, readPos, count, inputBuffer.data());
    if (underrun)
        count = extendForFadeOut(*ring, w, count);

    // 12. Convert to the host's rate; the converter takes what it needs.
    int produced = 0;
    int used = count > 0 ? resampler.processInterleaved(inputBuffer.data(), static_cast<int>(count), outputBuffer.data(), n, &produced)
                         : 0;
    if (underrun)
    {
        // What was played stays in the ring as a stopped reader leaves it, for the block that
        // starts again once the target is buffered; the converter restarts before it then.
        used = 0;
        converterAhead = true;
        if (produced < minimumFadeOutFrames)
        {
            // Too little left to fade over: the last sample played ramps to silence instead.
            silenceRamp(info);
            return;
        }
        // A raised-cosine fade to silence over what the ring still held: the signal ends
        // smoothly rather than with a step in its value or slope (a click).
        for (int k = 0; k < produced; ++k)
            outputBuffer[static_cast<size_t>(k)] *= static_cast<float>(
                0.5 + 0.5 * std::cos(std::numbers::pi * static_cast<double>(k + 1) / static_cast<double>(produced)));
    }
    if (produced < n)
        std::fill(outputBuffer.begin() + produced, outputBuffer.begin() + n, 0.0f);
    readPos += static_cast<uint64_t>(used);
    // The fill this block found, as priming and the trim see it, with what a late writer
    // owes, against the target.
    const uint64_t owed = framesOwedByWriter(readSinceWrite, ring->packetDurationMs.load(std::memory_order_acquire),
                                             needed, tgt);
    readSinceWrite += static_cast<uint64_t>(used);
    if (! underrun)
        steering.update((static_cast<double>(avail + owed) - static_cast<double>(tgt)) / LiveMicIPC::kSampleRate,
                        hostSampleRate > 0.0 && std::isfinite(hostSampleRate) ? n / hostSampleRate : 0.0);

    // 13. Scope.
    for (int i = 0; i < scopeSize; ++i)
    {
        const int index = std::min(static_cast<int>(static_cast<int64_t>(i) * n / scopeSize), n - 1);
        scope[i].store(outputBuffer[static_cast<size_t>(index)], std::memory_order_relaxed);
    }

    // 14. Gain, written to every channel; meters before the gain.
    const int channels = info.buffer->getNumChannels();
    float* first = info.buffer->getWritePointer(0, info.startSample);
    float peak = 0.0f;
    double sum = 0.0;
    bool silent = true;
    for (int k = 0; k < n; ++k)
    {
        const float s = outputBuffer[static_cast<size_t>(k)];
        float gain = targetGain;
        if (rampRemaining > 0)
        {
            --rampRemaining;
            if (rampRemaining == 0)
                currentGain = targetGain;
            else
                currentGain += rampStep;
            gain = currentGain;
        }
        const float y = FiniteSamples::clampToUnit(s * gain);
        lastOutput = y;
        first[k] = y;
        silent = silent && y == 0.0f;
        peak = std::max(peak, std::abs(s));
        sum += static_cast<double>(s) * static_cast<double>(s);
    }

    lastBlockSilent = silent;
    for (int c = 1; c < channels; ++c)
        juce::FloatVectorOperations::copy(info.buffer->getWritePointer(c, info.startSample), first, n);

    // 15. Meters.
    setMeters(levelDb(peak), levelDb(static_cast<float>(std::sqrt(sum / n))));

    // 16. What the engine sees of this reader.
    if (monitoring)
    {
        ring->readIndex.store(readPos, std::memory_order_release);
        ring->framesRead.fetch_add(static_cast<uint64_t>(used), std::memory_order_relaxed);
        const uint32_t fillMs = readPos <= w ? static_cast<uint32_t>((w - readPos) * 1000 / 48000) : 0;
        ring->pluginBufferFillMs.store(fillMs, std::memory_order_release);
        ring->hostBlockSize.store(static_cast<uint32_t>(n), std::memory_order_release);
        const bool rateFits = hostSampleRate >= 0.0 && hostSampleRate < 4294967296.0; // false for NaN too
        ring->hostSampleRate.store(rateFits ? static_cast<uint32_t>(hostSampleRate) : 0u, std::memory_order_release);
        ring->lastReadMs.store(steadyMilliseconds(), std::memory_order_release);
    }
}

//==============================================================================
// Message thread

int64_t LiveMicMonitorSource::getIpcFileSize() const
{
    const auto path = ringFile.getFullPathName();
    struct stat info = {};
    if (path.isEmpty() || ::stat(path.toRawUTF8(), &info) != 0 || S_ISDIR(info.st_mode))
        return 0;
    return static_cast<int64_t>(info.st_size);
}

juce::String LiveMicMonitorSource::getSharedMemoryStatusText() const
{
    const auto path = ringFile.getFullPathName();
    struct stat info = {};
    if (path.isEmpty() || ::stat(path.toRawUTF8(), &info) != 0 || S_ISDIR(info.st_mode))
        return "IPC missing";
    if (static_cast<int64_t>(info.st_size) != ringFileBytes)
        return "IPC size mismatch";
    const HeaderView view(*this);
    const auto* ring = view.get();
    if (ring == nullptr)
        return "IPC unmapped";
    if (std::memcmp(ring->magic, LiveMicIPC::kMagic, sizeof ring->magic) != 0)
        return "IPC magic mismatch";
    if (ring->version != LiveMicIPC::kVersion)
        return "IPC version mismatch";
    if (ring->sampleRate.load(std::memory_order_acquire) != LiveMicIPC::kSampleRate)
        return "IPC sample-rate mismatch";
    return "IPC ready";
}
