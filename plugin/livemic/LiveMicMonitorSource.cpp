#include "livemic/LiveMicMonitorSource.h"

#include "audio/FiniteSamples.h"
#include "LiveMicIPC.h"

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
// How far the frames the converter took may run ahead of where its output is, against its
// look-ahead, as counted: a whole frame and what the oversampler holds, with room to spare.
constexpr double kMostHeardBehind = 8.0;

uint64_t steadyMilliseconds() noexcept
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

/** The most frames one call of the converter takes in or gives out for blocks of up to
    `block` host frames, `ringPerHost` ring frames each: the block itself, or the input it
    asks for at the highest speed with the filter's look-ahead and history, with room to
    spare. */
int converterFrames(int block, double ringPerHost)
{
    return static_cast<int>(std::max<double>(block, std::ceil(block * ringPerHost * RateConverter::maximumSpeed))) + 4096;
}
} // namespace

LiveMicMonitorSource::LiveMicMonitorSource(juce::File file, ReaderTiming timing, LiveMicSpeedSteering::Strategy strategy)
    : reader(std::move(file), timing), steering(strategy)
{
    resampler.prepare(1, LiveMicIPC::kSampleRate, LiveMicIPC::kSampleRate, converterFrames(32768, 1.0), true);
    inputBuffer.resize(static_cast<size_t>(resampler.inputFramesFor(32768, RateConverter::maximumSpeed))
                       + static_cast<size_t>(resampler.primeFrames()) + 16);
    outputBuffer.resize(32768);
}

LiveMicMonitorSource::~LiveMicMonitorSource() = default;

//==============================================================================
// Host side

void LiveMicMonitorSource::prepareToPlay(int samplesPerBlockExpected, double sampleRate)
{
    hostSampleRate = sampleRate;
    hostBlockSize = samplesPerBlockExpected;
    output.prepare(sampleRate);
    steering.prepare(sampleRate);

    // The converter's ratio is output frames per ring frame.
    const int blk = std::max(samplesPerBlockExpected, 32768);
    const double baseRatio = steering.baseRatio();
    resampler.prepare(1, LiveMicIPC::kSampleRate, LiveMicIPC::kSampleRate / baseRatio, converterFrames(blk, baseRatio), true);
    inputBuffer.assign(static_cast<size_t>(resampler.inputFramesFor(blk, RateConverter::maximumSpeed))
                           + static_cast<size_t>(resampler.primeFrames()) + 16,
                       0.0f);
    outputBuffer.assign(static_cast<size_t>(blk), 0.0f);
    readerWake.notify_all();
    resetRequested.store(true, std::memory_order_release);
    output.resetMeters();
}

void LiveMicMonitorSource::releaseResources() {}

void LiveMicMonitorSource::holdForOfflineBlock() noexcept
{
    resumeAfterOffline = true;
    needsPrime = true;
    output.hold();
}

//==============================================================================
// Audio thread: the block

void LiveMicMonitorSource::getNextAudioBlock(const juce::AudioSourceChannelInfo& info)
{
    output.clear(info);
    if (info.numSamples <= 0 || info.buffer == nullptr || info.buffer->getNumChannels() <= 0)
        return;

    // 1. The gain the output moves to.
    const bool monitoring = monitor.load(std::memory_order_acquire);
    output.moveGainTowards(monitoring ? output.wantedGain() : 0.0f);

    // 2. A ring that plays. The header stays mapped while this block is in the epoch.
    const ThreadEpoch::Scope inUse(reader.audioEpoch);
    if (! playBlock(inUse.load(reader.header), info, monitoring))
        output.fadeToSilence(info); // the one way out to silence
}

// Steps 2 to 12; false wherever the block has nothing to play.
bool LiveMicMonitorSource::playBlock(SharedData* ring, const juce::AudioSourceChannelInfo& info, bool monitoring) noexcept
{
    if (! LiveMicRingReader::plays(ring))
    {
        needsPrime = true;
        steering.pause();
        return false;
    }
    BlockPlan plan;
    plan.frames = info.numSamples;
    plan.monitoring = monitoring;
    if (! placeReader(*ring, plan)) // 3 to 7
        return false;
    uint64_t used = 0;
    if (! readAndConvert(*ring, plan, used)) // 8 and 9
        return false;

    // 10. The speed for the next block.
    if (! plan.underrun)
        steering.afterBlock(*ring, plan, used);

    // 11. Scope, gain, meters; 12. what the engine sees of this reader.
    output.play(info, outputBuffer.data());
    if (plan.monitoring)
        writeBack(*ring, plan, used);
    return true;
}

bool LiveMicMonitorSource::placeReader(SharedData& ring, BlockPlan& plan) noexcept
{
    // 3. Where the writer is: resynchronise first when the session or the ring changed, then
    // let the clock estimate see this block.
    const auto written = LiveMicClockEstimate::readWriter(ring);
    plan.w = written.writeIndex;
    plan.writeStamp = written.writeStampNs;
    plan.stampFits = written.stampFitsIndex;
    resynchroniseIfNeeded(ring, plan);
    steering.observe(ring, plan);
    plan.heardBehind = heardBehind;

    // 4. What this block needs from the ring and what it should hold.
    plan.needed = static_cast<uint64_t>(resampler.inputFramesFor(plan.frames, steering.speed()));
    if (plan.needed > inputBuffer.size() || static_cast<size_t>(plan.frames) > outputBuffer.size())
        return false;
    plan.avail = std::min<uint64_t>(plan.w - readPos, kCapacity);
    const uint32_t safety = ring.pluginSafetyFrames.load(std::memory_order_acquire);
    plan.target = std::min<uint64_t>(std::max<uint64_t>({ plan.needed, safety, plan.targetFrames }), kMaxLagFrames);

    // 5. Far more buffered than the ring should hold: cut back at once.
    trimIfFarBehind(ring, plan);

    // 6. Priming: silence until the target is buffered.
    if (needsPrime && ! prime(ring, plan))
        return false;

    // 7. Underrun: the ring holds less than this block needs. What it holds is played and
    // faded out; the reader then primes again.
    plan.underrun = plan.avail < plan.needed;
    if (plan.underrun)
    {
        if (plan.monitoring)
            ring.underrunCount.fetch_add(1, std::memory_order_relaxed);
        needsPrime = true;
    }
    return true;
}

bool LiveMicMonitorSource::readAndConvert(const SharedData& ring, BlockPlan& plan, uint64_t& usedFrames) noexcept
{
    const int n = plan.frames;
    // 8. Read: from where the reader is, or from across a splice that takes latency out or
    // puts it back without a pitch change.
    const double speed = steering.speed();
    resampler.setSpeed(speed);
    size_t count = static_cast<size_t>(plan.underrun ? plan.avail : plan.needed);
    plan.from = readPos;
    if (! plan.underrun && ! plan.justPrimed)
        planSplice(ring, plan);
    copyFromRing(ring, plan.from, count, inputBuffer.data());
    if (plan.splice.shift > 0)
        splicer.blend(plan.splice, inputBuffer.data(), count);
    if (plan.underrun)
        count = extendForFadeOut(ring, plan.w, count);

    // 9. Convert to the host's rate; the converter takes what it needs. It is called even
    // with no input: what it holds may make the whole call (a halfband stage at four times
    // the ring's rate holds output frames ahead, and a call of a frame or a few needs no
    // new input then).
    int produced = 0;
    int used = resampler.processInterleaved(inputBuffer.data(), static_cast<int>(count), outputBuffer.data(), n, &produced);
    if (plan.underrun)
    {
        // What was played stays in the ring as a stopped reader leaves it, for the block that
        // starts again once the target is buffered; the converter restarts before it then.
        used = 0;
        converterAhead = true;
        // Too little left to fade over: the last sample played ramps to silence instead.
        if (produced < minimumFadeOutFrames)
            return false;
        fadeOutUnderrun(produced);
    }
    if (produced < n)
        std::fill(outputBuffer.begin() + produced, outputBuffer.begin() + n, 0.0f);
    finishRead(plan, static_cast<uint64_t>(used));
    // Where the converter's output now is: it played `produced` frames at a speed ramped
    // from the last one to this one, ringPerHost ring frames a frame at speed 1. The frames
    // it took count only the input its next output certainly needs, a whole frame at a time
    // and what its stages hold; the level measures from where the output is.
    const double heard = produced * steering.baseRatio() * 0.5 * (lastSpeed + resampler.speed());
    heardBehind = std::clamp(plan.heardBehind + static_cast<double>(used) - static_cast<double>(plan.lookAhead) - heard,
                             -kMostHeardBehind, kMostHeardBehind);
    lastSpeed = resampler.speed();
    usedFrames = static_cast<uint64_t>(used);
    return true;
}

//==============================================================================
// Audio thread: the steps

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
        steering.forget();
    else if (resumeAfterOffline)
        steering.pause();
    resumeAfterOffline = false;
    const uint64_t lag = std::min(plan.targetFrames, kMaxLagFrames);
    readPos = plan.w > lag ? plan.w - lag : plan.w;
    lastGeneration = generation;
    needsPrime = true;
    steering.restartAt(plan.w);
    converterAhead = false;
    restartConverter(ring, plan.w);
    output.startFromSilence();
    if (plan.monitoring)
    {
        ring.readIndex.store(readPos, std::memory_order_release);
        ring.pluginBufferFillMs.store(0, std::memory_order_release);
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
    plan.heardBehind = 0.0; // the converter starts afresh
    const bool placed = steering.placesOnWritersClock() ? startOnTheWritersClock(ring, plan) : startFromTheFill(ring, plan);
    if (! placed)
        return false;
    needsPrime = false;
    plan.justPrimed = true;
    plan.heardBehind = 0.0;
    steering.stopSplicing();
    // The block takes whatever the converter now needs, its look-ahead included.
    plan.needed = static_cast<uint64_t>(resampler.inputFramesFor(plan.frames, steering.speed()));
    if (plan.needed > inputBuffer.size() || plan.needed > plan.avail)
    {
        needsPrime = true;
        return false;
    }
    // The fill has just been rebuilt: the fill steering measures afresh from it.
    steering.restartFill(plan);
    output.fadeIn();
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
        const auto withLookAhead = static_cast<uint64_t>(resampler.inputFramesFor(plan.frames, steering.speed()));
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
    const double error = steering.latencyErrorFrames(ring, plan, readPos);
    if (! std::isfinite(error) || std::abs(error) > 2.0 * kCapacity)
        return false;
    const auto step = static_cast<int64_t>(std::llround(error));
    if (step < 0 && static_cast<uint64_t>(-step) > readPos)
        return false;
    // A restarted converter takes its look-ahead on top of the first block: the reader
    // starts that much further back.
    const double steady = std::ceil(steering.ringFramesFor(plan.frames));
    const uint64_t first = readPos + static_cast<uint64_t>(step);
    if (first > plan.w)
        return false;
    const uint64_t before = readPos;
    readPos = first;
    restartConverter(ring, plan.w);
    const auto lookAhead = static_cast<uint64_t>(std::max(resampler.inputFramesFor(plan.frames, steering.speed()) - steady, 0.0));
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

void LiveMicMonitorSource::planSplice(const SharedData& ring, BlockPlan& plan) noexcept
{
    const auto due = steering.spliceDue(ring, plan, readPos);
    if (! due)
        return;
    const double error = *due;
    const double magnitude = std::abs(error);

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
    const int takes = static_cast<int>(std::floor(steering.ringFramesFor(plan.frames))) - 4;
    const double within = std::min(magnitude, static_cast<double>(LiveMicSplicer::longestShift));
    const auto chosen = splicer.choose(direction, static_cast<int>(std::lround(within)), takes,
                                       static_cast<int>(within) + LiveMicSpeedSteering::spliceOvershootFrames);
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
    }
    else
        readPos += used;
    steering.blockRead(plan);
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
    heardBehind = 0.0;
    lastSpeed = resampler.speed();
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
