#include "livemic/LiveMicMonitorSource.h"

#include "audio/FiniteSamples.h"
#include "LiveMicIPC.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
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

// The level: a latency error of e seconds moves the speed by e / kLevelSeconds on top of
// the learnt clock ratio, never by more than kMostLevelCorrection (the pitch stays within
// 0.1 cent of the writer's). Beyond kSpliceBeyondFrames (2.5 ms) splices take the error
// back, one every kSpliceSpacingSeconds at most, until it is within kSpliceDoneWithinFrames
// (1.5 ms); no splice takes more than the error and half a millisecond, so none overshoots.
constexpr double kLevelSeconds = 16.0;
constexpr double kYoungLevelSeconds = 4.0;
// The writer's clock is young for its first kYoungClockSeconds: the level follows at the
// young pace, splices take latency back closer and the level may bend the speed further.
constexpr double kYoungClockSeconds = 8.0;
constexpr double kSpeedSmoothingSeconds = 1.0;
constexpr double kLeastSpeedSmoothingSeconds = 0.02;
constexpr double kSpeedSmoothingPerAge = 0.04;
constexpr double kMostLevelCorrection = 60.0e-6;
// Once the writer's clock has settled (kYoungClockSeconds), the level moves the speed by at
// most 20 ppm (0.035 cents): what is left of the start-up is within a splice's reach (1 ms or
// so), taken back in a minute without a pitch anyone could hear.
constexpr double kMostSettledLevelCorrection = 20.0e-6;
// On a jittery link, 10 ppm: there the learnt ratio itself is tens of ppm off for the first
// 20 s or so (all that the link's timing tells of the clock), and a level at 20 ppm on top
// of it took the pitch further off (replayed through the monitor from the real engine's
// writes on a 10 +- 8 ms link: the worst 1 s pitch from 10 s on 0.103 cents on average over
// twelve recordings, 0.097 at 10 ppm).
constexpr double kMostJitteryLevelCorrection = 10.0e-6;
constexpr double kSpliceBeyondFrames = 120.0;
constexpr double kSpliceDoneWithinFrames = 72.0;
constexpr int kSpliceOvershootFrames = 24;
// While the writer's clock is young: beyond 1.6 ms (the shortest splice, 2 ms, then
// overshoots by 0.4 ms at most), until within 1 ms.
constexpr double kYoungSpliceBeyondFrames = 77.0;
constexpr double kYoungSpliceDoneWithinFrames = 48.0;
// What the level keeps spare beyond a block's frames just before a write (10 ms): a write
// that comes later than that (a busy machine's engine thread, at times) finds the reader
// already out of frames. Only blocks of about 3000 frames and more play at this level;
// smaller ones play at the engine's target, which is more.
constexpr double kLeastSpareFrames = 480.0;
constexpr double kSpliceSpacingSeconds = 0.03;
// Once the clocks have settled (the writer's followed this long) the speed moves by at most
// kSettledSlewPerSecond a second: a tone whose pitch moves by 0.4 ppm within
// 100 ms already carries distortion at -95 dB, and on a busy machine a late block or write
// moves a loop's line or period by that much; young clocks move it as fast as they learn.
constexpr double kSettledAfterSeconds = 10.0;
constexpr double kSettledSlewPerSecond = 2.0e-6;
constexpr double kSettledCatchUpSeconds = 5.0;
// And the writes' lateness moves the level's target with this time constant.
constexpr double kSettledAheadSeconds = 60.0;

/** The older steering, from the fill alone, for a bench to compare against. */
bool steersByFill() noexcept
{
    const char* mode = std::getenv("QUORVIN_LIVE_MIC_STEERING");
    return mode != nullptr && std::strcmp(mode, "fill") == 0;
}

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

int64_t steadyNanoseconds() noexcept
{
    using namespace std::chrono;
    return static_cast<int64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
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
    : ringFile(std::move(file)), timing(readerTiming), steerByFill(steersByFill())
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
    fillSteering.reset();
    clocks.prepare(sampleRate);
    hasTargetAhead = false;
    hostFrames = 0;
    speedNow = 1.0;
    levelCorrection = 0.0;
    speedSmoothed = false;
    splicing = false;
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

    // 1. The gain the output moves to.
    const bool monitoring = monitor.load(std::memory_order_acquire);
    moveGainTowards(monitoring ? wantedGain() : 0.0f);

    // 2. A ring that plays. The header stays mapped while this block is in the epoch.
    const ThreadEpoch::Scope inUse(audioEpoch);
    SharedData* ring = inUse.load(header);
    if (ring == nullptr || ! isPlayable(*ring) || (ring->activeFlag.load(std::memory_order_acquire) & 1) == 0)
    {
        needsPrime = true;
        clocks.pause();
        silenceRamp(info);
        return;
    }

    // 3. Where the writer is: resynchronise first when the session or the ring changed, then
    // let the clock estimate see this block.
    BlockPlan plan;
    plan.frames = n;
    plan.monitoring = monitoring;
    const auto written = LiveMicClockEstimate::readWriter(*ring);
    plan.w = written.writeIndex;
    plan.writeStamp = written.writeStampNs;
    plan.stampFits = written.stampFitsIndex;
    resynchroniseIfNeeded(*ring, plan);
    observeClocks(*ring, plan);

    // 4. What this block needs from the ring and what it should hold.
    plan.needed = static_cast<uint64_t>(resampler.inputFramesFor(n, speedNow));
    if (plan.needed > inputBuffer.size() || static_cast<size_t>(n) > outputBuffer.size())
    {
        silenceRamp(info);
        return;
    }
    plan.avail = std::min<uint64_t>(plan.w - readPos, kCapacity);
    const uint32_t safety = ring->pluginSafetyFrames.load(std::memory_order_acquire);
    plan.target = std::min<uint64_t>(std::max<uint64_t>({ plan.needed, safety, plan.targetFrames }), kMaxLagFrames);

    // 5. Far more buffered than the ring should hold: cut back at once.
    trimIfFarBehind(*ring, plan);

    // 6. Priming: silence until the target is buffered.
    if (needsPrime && ! prime(*ring, plan))
    {
        silenceRamp(info);
        return;
    }

    // 7. Underrun: the ring holds less than this block needs. What it holds is played and
    // faded out; the reader then primes again.
    plan.underrun = plan.avail < plan.needed;
    if (plan.underrun)
    {
        if (monitoring)
            ring->underrunCount.fetch_add(1, std::memory_order_relaxed);
        needsPrime = true;
    }

    // 8. Read: from where the reader is, or from across a splice that takes latency out or
    // puts it back without a pitch change.
    resampler.setSpeed(speedNow);
    size_t count = static_cast<size_t>(plan.underrun ? plan.avail : plan.needed);
    plan.from = readPos;
    if (! plan.underrun && ! plan.justPrimed)
        planSplice(*ring, plan);
    copyFromRing(*ring, plan.from, count, inputBuffer.data());
    if (plan.splice.shift > 0)
        splicer.blend(plan.splice, inputBuffer.data(), count);
    if (plan.underrun)
        count = extendForFadeOut(*ring, plan.w, count);

    // 9. Convert to the host's rate; the converter takes what it needs.
    int produced = 0;
    int used = count > 0 ? resampler.processInterleaved(inputBuffer.data(), static_cast<int>(count), outputBuffer.data(), n, &produced)
                         : 0;
    if (plan.underrun)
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
        fadeOutUnderrun(produced);
    }
    if (produced < n)
        std::fill(outputBuffer.begin() + produced, outputBuffer.begin() + n, 0.0f);
    finishRead(plan, static_cast<uint64_t>(used));

    // 10. The speed for the next block.
    if (! plan.underrun)
        steer(*ring, plan, static_cast<uint64_t>(used));

    // 11. Scope, gain, meters; 12. what the engine sees of this reader.
    renderOutput(info);
    if (monitoring)
        writeBack(*ring, plan, static_cast<uint64_t>(used));
}

float LiveMicMonitorSource::wantedGain() noexcept
{
    float g = gainFactor();
    if (safe.load(std::memory_order_acquire))
        g = std::min(g, 1.0f);
    if (muted.load(std::memory_order_acquire))
        g = 0.0f;
    return g;
}

void LiveMicMonitorSource::moveGainTowards(float g) noexcept
{
    if (g == targetGain)
        return;
    if (rampLength <= 0)
    {
        currentGain = targetGain = g;
        rampRemaining = 0;
        return;
    }
    targetGain = g;
    rampRemaining = rampLength;
    rampStep = (g - currentGain) / static_cast<float>(rampLength);
}

void LiveMicMonitorSource::resynchroniseIfNeeded(SharedData& ring, BlockPlan& plan) noexcept
{
    // A new session, a restarted ring, a reset, or the end of offline blocks (during which
    // the ring went on without this reader).
    const uint64_t generation = ring.generation.load(std::memory_order_acquire);
    plan.targetFrames = ring.targetFrames.load(std::memory_order_acquire);
    const bool reset = resetRequested.exchange(false, std::memory_order_acq_rel);
    if (generation == lastGeneration && plan.w >= readPos && ! reset && ! resumeAfterOffline)
        return;
    if (generation != lastGeneration || reset)
    {
        fillSteering.reset();
        clocks.reset();
        hasTargetAhead = false;
        speedNow = 1.0;
        levelCorrection = 0.0;
        speedSmoothed = false;
    }
    else if (resumeAfterOffline)
        clocks.pause();
    resumeAfterOffline = false;
    splicing = false;
    const uint64_t lag = std::min(plan.targetFrames, kMaxLagFrames);
    readPos = plan.w > lag ? plan.w - lag : plan.w;
    lastGeneration = generation;
    lastOutput = 0.0f;
    needsPrime = true;
    lastSeenWrite = plan.w;
    readSinceWrite = 0;
    converterAhead = false;
    restartConverter(ring, plan.w);
    targetGain = currentGain = 0.0f;
    rampRemaining = 0;
    if (plan.monitoring)
    {
        ring.readIndex.store(readPos, std::memory_order_release);
        ring.pluginBufferFillMs.store(0, std::memory_order_release);
    }
}

void LiveMicMonitorSource::observeClocks(const SharedData& ring, const BlockPlan& plan) noexcept
{
    LiveMicClockEstimate::Block block;
    block.hostFrames = hostFrames;
    block.frames = plan.frames;
    block.startNs = clock ? clock() : steadyNanoseconds();
    block.writeIndex = plan.w;
    block.writeStampNs = plan.writeStamp;
    block.stampFitsIndex = plan.stampFits;
    clocks.observe(block);
    hostFrames += static_cast<uint64_t>(plan.frames);

    // The writes' lateness in the level's target: a settled one moves the target only
    // slowly, so that a busy stretch of the engine's thread does not move the pitch.
    const double ahead = clocks.meanWriteAhead(ring.packetDurationMs.load(std::memory_order_acquire));
    if (! hasTargetAhead || clocks.writerAge() < kSettledAfterSeconds)
        targetAhead = ahead;
    else if (hostSampleRate > 0.0 && std::isfinite(hostSampleRate))
        targetAhead += (1.0 - std::exp(-plan.frames / hostSampleRate / kSettledAheadSeconds)) * (ahead - targetAhead);
    hasTargetAhead = true;

    if (plan.w != lastSeenWrite)
    {
        lastSeenWrite = plan.w;
        readSinceWrite = 0;
    }
}

void LiveMicMonitorSource::trimIfFarBehind(SharedData& ring, BlockPlan& plan) noexcept
{
    // Too much buffered: cut back to the target. The threshold is negative for very large
    // blocks; then, and while the ring holds no more than the target, nothing moves.
    const auto tgt = plan.target;
    const int64_t threshold = std::min<int64_t>(static_cast<int64_t>(plan.frames) + 2 * static_cast<int64_t>(tgt),
                                                static_cast<int64_t>(kCapacity) - 2 * static_cast<int64_t>(plan.frames));
    if (threshold > 0 && static_cast<int64_t>(plan.avail) > threshold && plan.w > tgt)
    {
        readPos = plan.w - tgt;
        if (plan.monitoring)
            ring.latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
        plan.avail = plan.w - readPos;
        restartConverter(ring, plan.w);
    }

    // Further behind than the ring holds: the oldest frames this block would read have been
    // overwritten. Only blocks of about 24000 frames and more get here (the trim above cannot
    // run for them, and their target is below what they need). Jump, counted as a trim, to
    // halfway between what the block needs and what the ring holds, so that this block
    // plays and the next one still finds its frames whether the writer runs ahead or not.
    if (plan.w - readPos > kCapacity)
    {
        readPos = plan.w - (plan.needed < kCapacity ? (plan.needed + kCapacity) / 2 : kCapacity);
        if (plan.monitoring)
            ring.latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
        plan.avail = plan.w - readPos;
        restartConverter(ring, plan.w);
    }
}

bool LiveMicMonitorSource::prime(SharedData& ring, BlockPlan& plan) noexcept
{
    // Start only once the target is buffered, and then from silence: a gain ramp that ran
    // out while priming would otherwise let the audio start with a click.
    const bool placed = ! steerByFill && clocks.knowsWriter() ? startOnTheWritersClock(ring, plan) : startFromTheFill(ring, plan);
    if (! placed)
        return false;
    needsPrime = false;
    plan.justPrimed = true;
    splicing = false;
    // The block takes whatever the converter now needs, its look-ahead included.
    plan.needed = static_cast<uint64_t>(resampler.inputFramesFor(plan.frames, speedNow));
    if (plan.needed > inputBuffer.size() || plan.needed > plan.avail)
    {
        needsPrime = true;
        return false;
    }
    // The fill has just been rebuilt: the fill steering measures afresh from it.
    fillSteering.restart((static_cast<double>(plan.avail) - static_cast<double>(plan.target)) / LiveMicIPC::kSampleRate);
    currentGain = 0.0f;
    rampRemaining = targetGain != 0.0f ? rampLength : 0;
    rampStep = rampRemaining > 0 ? targetGain / static_cast<float>(rampRemaining) : 0.0f;
    return true;
}

bool LiveMicMonitorSource::startFromTheFill(SharedData& ring, BlockPlan& plan) noexcept
{
    const uint64_t w = plan.w;
    if (plan.avail < plan.target)
        return false;
    // After an underrun the audio held back behind it may arrive all at once: what is
    // buffered beyond the target then is time the silence inserted. Playing from silence
    // anyway, the reader starts no more than a little above the target; the steering takes
    // the rest back.
    const uint64_t startFill = std::max<uint64_t>(plan.target + kMostAboveTargetAtStart, plan.needed);
    if (plan.avail > startFill && w >= startFill)
    {
        readPos = w - startFill;
        if (plan.monitoring)
            ring.latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
        restartConverter(ring, w);
        // A restarted converter takes its look-ahead on top of the block: the reader starts
        // that much further back, so that what it plays is as far behind as meant.
        const auto withLookAhead = static_cast<uint64_t>(resampler.inputFramesFor(plan.frames, speedNow));
        if (withLookAhead > plan.needed && readPos >= withLookAhead - plan.needed
            && w - (readPos - (withLookAhead - plan.needed)) <= kCapacity)
        {
            readPos -= withLookAhead - plan.needed;
            restartConverter(ring, w);
        }
        plan.avail = w - readPos;
    }
    else if (converterAhead)
        restartConverter(ring, w);
    converterAhead = false;
    return true;
}

bool LiveMicMonitorSource::startOnTheWritersClock(SharedData& ring, BlockPlan& plan) noexcept
{
    // Where the clocks say the reader should be, once the ring has the frames for it: the
    // level starts on its target and the learnt ratio holds it there. After an underrun
    // that moves the reader forward past what the silence inserted (counted as a trim
    // when it is more than a little).
    // Counted from the read position in whole frames, exact at any write index; an error
    // beyond the ring has no frames to start from.
    const double error = latencyErrorFrames(ring, plan, readPos);
    if (! std::isfinite(error) || std::abs(error) > 2.0 * kCapacity)
        return false;
    const auto step = static_cast<int64_t>(std::llround(error));
    if (step < 0 && static_cast<uint64_t>(-step) > readPos)
        return false;
    // A restarted converter takes its look-ahead on top of the first block: the reader
    // starts that much further back.
    const double steady = std::ceil(plan.frames * baseRatio * speedNow);
    const uint64_t first = readPos + static_cast<uint64_t>(step);
    if (first > plan.w)
        return false;
    const uint64_t before = readPos;
    readPos = first;
    restartConverter(ring, plan.w);
    const auto lookAhead = static_cast<uint64_t>(std::max(resampler.inputFramesFor(plan.frames, speedNow) - steady, 0.0));
    // A session's first frames leave no room for the look-ahead before the wanted position:
    // starting at frame 0 anyway would put the reader the look-ahead (the converter's delay,
    // over a millisecond) closer to the writer than meant, an error the level then takes
    // back over tens of seconds, sharp all the while. A block later there is room.
    if (first < lookAhead || plan.w - (first - lookAhead) > kCapacity
        || plan.w - (first - lookAhead) < lookAhead + static_cast<uint64_t>(steady))
    {
        readPos = before;
        converterAhead = true;
        return false;
    }
    const uint64_t start = first - lookAhead;
    plan.lookAhead = lookAhead;
    readPos = start;
    restartConverter(ring, plan.w);
    converterAhead = false;
    if (start > before + kMostAboveTargetAtStart && plan.monitoring && lastGenerationPlayed == lastGeneration)
        ring.latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
    lastGenerationPlayed = lastGeneration;
    plan.avail = plan.w - readPos;
    return true;
}

double LiveMicMonitorSource::latencyErrorFrames(const SharedData& ring, const BlockPlan& plan, uint64_t from) const noexcept
{
    // How far the reader is behind the writer's clock, against where it should be: the
    // target as the fill before a block finds it on average, with what the writer's
    // position runs ahead of its write index on average; and never so close that the
    // fill just before a write (a write's worth below the average's peak) would be less
    // than a block takes, with kLeastSpareFrames to spare. The write index trails the
    // writer's position by the write's lateness just after a write and by a packet more
    // just before the next one: by `ahead` (half a packet and the mean lateness) and half
    // a packet. The lateness counts once: counted twice, each move of a young mean
    // lateness (one late write among the few a 4096-frame block sees) would move the
    // level twice as far as the writes moved.
    const uint32_t packetMs = ring.packetDurationMs.load(std::memory_order_acquire);
    const double ahead = hasTargetAhead ? targetAhead : clocks.meanWriteAhead(packetMs);
    const double packet = static_cast<double>(std::clamp<uint32_t>(packetMs, 1, 100) * (LiveMicIPC::kSampleRate / 1000));
    const double takes = plan.frames * baseRatio * speedNow;
    const double wanted = std::max(static_cast<double>(plan.target) + ahead, takes + ahead + 0.5 * packet + kLeastSpareFrames);
    return clocks.writerAheadOf(from) - wanted;
}

void LiveMicMonitorSource::planSplice(const SharedData& ring, BlockPlan& plan) noexcept
{
    if (steerByFill || ! clocks.knowsWriter())
        return;
    const double error = latencyErrorFrames(ring, plan, readPos);
    const double magnitude = std::abs(error);
    // While the writer's clock is young its errors leave latency behind faster than the
    // slow level correction can take it back: splices take it back closer, so that the
    // settled clock starts on its level and its speed has nothing to make up.
    const bool young = clocks.writerAge() < kYoungClockSeconds;
    if (magnitude > (young ? kYoungSpliceBeyondFrames : kSpliceBeyondFrames))
        splicing = true;
    else if (magnitude < (young ? kYoungSpliceDoneWithinFrames : kSpliceDoneWithinFrames))
        splicing = false;
    if (! splicing || static_cast<double>(hostFramesSinceSplice) < kSpliceSpacingSeconds * hostSampleRate)
        return;

    // The window around the splice point, and room for the block on the far side of it.
    constexpr auto reach = static_cast<uint64_t>(LiveMicSplicer::longestShift + LiveMicSplicer::longestCrossFade);
    const auto direction = error > 0.0 ? LiveMicSplicer::Direction::remove : LiveMicSplicer::Direction::repeat;
    const uint64_t behind = static_cast<uint64_t>(LiveMicSplicer::longestShift);
    if (readPos < 2 * behind || plan.w - (readPos - 2 * behind) > kCapacity)
        return;
    if (direction == LiveMicSplicer::Direction::remove ? plan.avail < plan.needed + reach : plan.avail < reach)
        return;
    copyFromRing(ring, readPos - behind, static_cast<size_t>(LiveMicSplicer::windowFrames), splicer.window());
    // The cross-fade lies within the frames this block certainly takes.
    const int takes = static_cast<int>(std::floor(plan.frames * baseRatio * speedNow)) - 4;
    const double within = std::min(magnitude, static_cast<double>(LiveMicSplicer::longestShift));
    const auto chosen = splicer.choose(direction, static_cast<int>(std::lround(within)), takes,
                                       static_cast<int>(within) + kSpliceOvershootFrames);
    if (chosen.shift <= 0)
        return;
    plan.splice = chosen;
    plan.from = direction == LiveMicSplicer::Direction::remove ? readPos + static_cast<uint64_t>(chosen.shift)
                                                               : readPos - static_cast<uint64_t>(chosen.shift);
}

void LiveMicMonitorSource::fadeOutUnderrun(int produced) noexcept
{
    // A raised-cosine fade to silence over what the ring still held: the signal ends
    // smoothly rather than with a step in its value or slope (a click).
    for (int k = 0; k < produced; ++k)
        outputBuffer[static_cast<size_t>(k)] *= static_cast<float>(
            0.5 + 0.5 * std::cos(std::numbers::pi * static_cast<double>(k + 1) / static_cast<double>(produced)));
}

void LiveMicMonitorSource::finishRead(BlockPlan& plan, uint64_t used) noexcept
{
    if (plan.splice.shift > 0)
    {
        if (used >= static_cast<uint64_t>(plan.splice.crossFade))
        {
            readPos = plan.from + used;
            ++splices;
        }
        else
        {
            // The converter stopped inside the cross-fade: the splice is given up.
            readPos += used;
            plan.from = readPos - used;
        }
        hostFramesSinceSplice = 0;
    }
    else
        readPos += used;
    hostFramesSinceSplice += static_cast<uint64_t>(plan.frames);
}

void LiveMicMonitorSource::steer(const SharedData& ring, const BlockPlan& plan, uint64_t used) noexcept
{
    if (steerByFill || ! clocks.usesWriteStamps())
    {
        // The fill this block found, as priming and the trim see it, with what a late writer
        // owes, against the target.
        const uint64_t owed = framesOwedByWriter(readSinceWrite, ring.packetDurationMs.load(std::memory_order_acquire),
                                                 plan.needed, plan.target);
        readSinceWrite += used;
        speedNow = fillSteering.update((static_cast<double>(plan.avail + owed) - static_cast<double>(plan.target))
                                           / LiveMicIPC::kSampleRate,
                                       hostSampleRate > 0.0 && std::isfinite(hostSampleRate) ? plan.frames / hostSampleRate : 0.0);
        return;
    }
    readSinceWrite += used;
    if (! clocks.knowsWriter())
        return;
    // The learnt ratio of the two clocks, and on top of it a slow correction of the level:
    // a latency error moves the speed by error / kLevelSeconds, within kMostLevelCorrection.
    // A block that started the converter read its look-ahead on top: where it is meant to
    // be is that much further on.
    const double error = latencyErrorFrames(ring, plan, plan.from + plan.lookAhead) / LiveMicIPC::kSampleRate;
    // While the clocks are young the level follows faster: what the learning left behind
    // is gone before the loop settles.
    // What the clocks' learning left (up to half a millisecond after a second at nominal
    // speed against a clock 500 ppm off) is taken back at the young pace for the first
    // kYoungClockSeconds, so that little of it is left once the clocks have settled.
    const double levelSeconds = std::clamp(kYoungLevelSeconds + 0.5 * (clocks.writerAge() - kYoungClockSeconds),
                                           kYoungLevelSeconds, kLevelSeconds);
    const double most = clocks.writerAge() < kYoungClockSeconds ? kMostLevelCorrection
                        : clocks.writerOnJitteryLink() ? kMostJitteryLevelCorrection : kMostSettledLevelCorrection;
    const double level = std::clamp(error / levelSeconds, -most, most);
    const double learnt = clocks.ratio() / baseRatio;
    // Both move in small steps as the loops take in their events: smoothed twice (over up
    // to kSpeedSmoothingSeconds), the speed has no step a tone would show.
    if (! speedSmoothed)
    {
        ratioStages[0] = ratioStages[1] = learnt;
        levelStages[0] = levelStages[1] = level;
        speedSmoothed = true;
    }
    const double blockSeconds = hostSampleRate > 0.0 && std::isfinite(hostSampleRate) ? plan.frames / hostSampleRate : 0.0;
    // Young clocks move fast and must be followed closely (a lag would leave a latency
    // error behind); settled ones are smoothed the most.
    const double smoothing = std::clamp(kSpeedSmoothingPerAge * clocks.writerAge(), kLeastSpeedSmoothingSeconds, kSpeedSmoothingSeconds);
    const double share = 1.0 - std::exp(-blockSeconds / smoothing);
    ratioStages[0] += share * (learnt - ratioStages[0]);
    ratioStages[1] += share * (ratioStages[0] - ratioStages[1]);
    levelStages[0] += share * (level - levelStages[0]);
    levelStages[1] += share * (levelStages[0] - levelStages[1]);
    levelCorrection = levelStages[1];
    double wanted = ratioStages[1] * (1.0 + levelCorrection);
    if (clocks.writerAge() >= kSettledAfterSeconds)
    {
        // A settled speed moves towards what the loops want at kSettledSlewPerSecond at
        // most, and never further than the level's bound from the learnt ratio.
        // Far from it (a young clock's estimate that moved on as the clock settled on a
        // noisy link), it closes the distance over kSettledCatchUpSeconds instead: held to
        // the slow pace the speed sat off by a hundred ppm for most of a minute.
        const double step = std::max(kSettledSlewPerSecond, std::abs(wanted - speedNow) / kSettledCatchUpSeconds) * blockSeconds;
        wanted = std::clamp(wanted, speedNow - step, speedNow + step);
        wanted = std::clamp(wanted, ratioStages[1] * (1.0 - kMostLevelCorrection), ratioStages[1] * (1.0 + kMostLevelCorrection));
    }
    speedNow = std::clamp(wanted, 1.0 - LiveMicFillSteering::maximumDeviation, 1.0 + LiveMicFillSteering::maximumDeviation);
}

void LiveMicMonitorSource::renderOutput(const juce::AudioSourceChannelInfo& info) noexcept
{
    const int n = info.numSamples;
    for (int i = 0; i < scopeSize; ++i)
    {
        const int index = std::min(static_cast<int>(static_cast<int64_t>(i) * n / scopeSize), n - 1);
        scope[i].store(outputBuffer[static_cast<size_t>(index)], std::memory_order_relaxed);
    }

    // Gain, written to every channel; meters before the gain.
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
    setMeters(levelDb(peak), levelDb(static_cast<float>(std::sqrt(sum / n))));
}

void LiveMicMonitorSource::writeBack(SharedData& ring, const BlockPlan& plan, uint64_t used) noexcept
{
    ring.readIndex.store(readPos, std::memory_order_release);
    ring.framesRead.fetch_add(used, std::memory_order_relaxed);
    const uint32_t fillMs = readPos <= plan.w ? static_cast<uint32_t>((plan.w - readPos) * 1000 / 48000) : 0;
    ring.pluginBufferFillMs.store(fillMs, std::memory_order_release);
    ring.hostBlockSize.store(static_cast<uint32_t>(plan.frames), std::memory_order_release);
    const bool rateFits = hostSampleRate >= 0.0 && hostSampleRate < 4294967296.0; // false for NaN too
    ring.hostSampleRate.store(rateFits ? static_cast<uint32_t>(hostSampleRate) : 0u, std::memory_order_release);
    ring.lastReadMs.store(steadyMilliseconds(), std::memory_order_release);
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
