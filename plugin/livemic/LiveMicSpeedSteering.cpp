#include "livemic/LiveMicSpeedSteering.h"

#include "LiveMicIPC.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace
{
using LiveMicIPC::SharedData;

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
// The speed follows the learnt ratio at the age's pace beyond this many of the host
// period's standard errors, and within them over kUncertainFollowPerPpm seconds per ppm of
// that error, at most kUncertainFollowSeconds. An error beyond kMostMeasuredError is none
// measured yet.
constexpr double kRatioWithinErrors = 1.0;
constexpr double kUncertainFollowSeconds = 3.0;
constexpr double kMostMeasuredError = 1.0e-3;
constexpr double kUncertainFollowPerPpm = 0.2;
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
// While the writer's clock is young: beyond 1.6 ms (the shortest splice, 2 ms, then
// overshoots by 0.4 ms at most), until within 1 ms.
constexpr double kYoungSpliceBeyondFrames = 77.0;
constexpr double kYoungSpliceDoneWithinFrames = 48.0;
// What the level keeps spare beyond a block's frames just before a write (10 ms): a write
// that comes later than that (a busy machine's engine thread, at times) finds the reader
// already out of frames. Only blocks of about 3000 frames and more play at this level;
// smaller ones play at the engine's target, which is more.
constexpr double kLeastSpareFrames = 480.0;
// The latency leaves room for the largest call the host has made, in whole steps of this
// many host frames (see LiveMicSpeedSteering::observe).
constexpr int kCallGrainFrames = 1024;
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

int64_t steadyNanoseconds() noexcept
{
    using namespace std::chrono;
    return static_cast<int64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}
} // namespace

void LiveMicSpeedSteering::prepare(double hostSampleRate) noexcept
{
    hostRate = hostSampleRate;
    ringPerHost = hostSampleRate > 8000.0 ? 48000.0 / hostSampleRate : 6.0;
    fillSteering.reset();
    clocks.prepare(hostSampleRate);
    hasTargetAhead = false;
    hostFrames = 0;
    largestCall = 0;
    speedNow = 1.0;
    levelCorrection = 0.0;
    speedSmoothed = false;
    splicing = false;
}

void LiveMicSpeedSteering::forget() noexcept
{
    fillSteering.reset();
    clocks.reset();
    hasTargetAhead = false;
    speedNow = 1.0;
    levelCorrection = 0.0;
    speedSmoothed = false;
}

void LiveMicSpeedSteering::restartAt(uint64_t w) noexcept
{
    splicing = false;
    lastSeenWrite = w;
    readSinceWrite = 0;
}

void LiveMicSpeedSteering::observe(const SharedData& ring, const LiveMicBlockPlan& plan) noexcept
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
    // Rounded up to whole kCallGrainFrames: the wanted latency steps only a few times while a
    // host's sizes are new, each step a splice's worth, never the level's slow way by tens
    // of frames at a time.
    if (plan.frames > largestCall)
        largestCall = std::min(plan.frames + kCallGrainFrames - 1, std::numeric_limits<int>::max() - kCallGrainFrames) / kCallGrainFrames
                      * kCallGrainFrames;

    // The writes' lateness in the level's target: a settled one moves the target only
    // slowly, so that a busy stretch of the engine's thread does not move the pitch.
    const double ahead = clocks.meanWriteAhead(ring.packetDurationMs.load(std::memory_order_acquire));
    if (! hasTargetAhead || clocks.writerAge() < kSettledAfterSeconds)
        targetAhead = ahead;
    else if (hostRate > 0.0 && std::isfinite(hostRate))
        targetAhead += (1.0 - std::exp(-plan.frames / hostRate / kSettledAheadSeconds)) * (ahead - targetAhead);
    hasTargetAhead = true;

    if (plan.w != lastSeenWrite)
    {
        lastSeenWrite = plan.w;
        readSinceWrite = 0;
    }
}

double LiveMicSpeedSteering::latencyErrorFrames(const SharedData& ring, const LiveMicBlockPlan& plan, uint64_t from) const noexcept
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
    // level twice as far as the writes moved. The block is the largest the host has
    // called for, rounded up to whole kCallGrainFrames: a host whose calls vary in size (1
    // to 4096 frames at random) moved the wanted latency by up to 1200 frames from one call
    // to the next at 48 kHz, and the level spliced at nearly every large call.
    const uint32_t packetMs = ring.packetDurationMs.load(std::memory_order_acquire);
    const double ahead = hasTargetAhead ? targetAhead : clocks.meanWriteAhead(packetMs);
    const double packet = static_cast<double>(std::clamp<uint32_t>(packetMs, 1, 100) * (LiveMicIPC::kSampleRate / 1000));
    const double takes = ringFramesFor(std::max(plan.frames, largestCall));
    const double wanted = std::max(static_cast<double>(plan.target) + ahead, takes + ahead + 0.5 * packet + kLeastSpareFrames);
    return clocks.writerAheadOf(from) + plan.heardBehind - wanted;
}

void LiveMicSpeedSteering::restartFill(const LiveMicBlockPlan& plan) noexcept
{
    fillSteering.restart((static_cast<double>(plan.avail) - static_cast<double>(plan.target)) / LiveMicIPC::kSampleRate);
}

std::optional<double> LiveMicSpeedSteering::spliceDue(const SharedData& ring, const LiveMicBlockPlan& plan, uint64_t readPos) noexcept
{
    if (strategy == Strategy::fill || ! clocks.knowsWriter())
        return std::nullopt;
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
    if (! splicing || static_cast<double>(hostFramesSinceSplice) < kSpliceSpacingSeconds * hostRate)
        return std::nullopt;
    return error;
}

void LiveMicSpeedSteering::blockRead(const LiveMicBlockPlan& plan) noexcept
{
    if (plan.splice.shift > 0)
        hostFramesSinceSplice = 0;
    hostFramesSinceSplice += static_cast<uint64_t>(plan.frames);
}

void LiveMicSpeedSteering::afterBlock(const SharedData& ring, const LiveMicBlockPlan& plan, uint64_t used) noexcept
{
    if (strategy == Strategy::fill || ! clocks.usesWriteStamps())
    {
        // The fill this block found, as priming and the trim see it, with what a late writer
        // owes, against the target.
        const uint64_t owed = framesOwedByWriter(readSinceWrite, ring.packetDurationMs.load(std::memory_order_acquire),
                                                 plan.needed, plan.target);
        readSinceWrite += used;
        speedNow = fillSteering.update((static_cast<double>(plan.avail + owed) - static_cast<double>(plan.target))
                                           / LiveMicIPC::kSampleRate,
                                       hostRate > 0.0 && std::isfinite(hostRate) ? plan.frames / hostRate : 0.0);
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
    const double learnt = clocks.ratio() / ringPerHost;
    // Both move in small steps as the loops take in their events: smoothed twice (over up
    // to kSpeedSmoothingSeconds), the speed has no step a tone would show.
    if (! speedSmoothed)
    {
        ratioStages[0] = ratioStages[1] = learnt;
        levelStages[0] = levelStages[1] = level;
        speedSmoothed = true;
    }
    const double blockSeconds = hostRate > 0.0 && std::isfinite(hostRate) ? plan.frames / hostRate : 0.0;
    // Young clocks move fast and must be followed closely (a lag would leave a latency
    // error behind); settled ones are smoothed the most.
    const double smoothing = std::clamp(kSpeedSmoothingPerAge * clocks.writerAge(), kLeastSpeedSmoothingSeconds, kSpeedSmoothingSeconds);
    const double share = 1.0 - std::exp(-blockSeconds / smoothing);
    // What the learnt ratio says beyond the host period's uncertainty is followed at once
    // (at the age's pace); what lies within a standard error of it is no evidence that the
    // speed is off, and is followed more slowly, the more so the less certain the period
    // (kUncertainFollowPerPpm, up to kUncertainFollowSeconds). A young host line through
    // cycles that start up to 150 us late wanders by tens of ppm from one envelope event to
    // the next where the host's cycles are few (calls of 1 to 4096 frames at random: about
    // 50 cycle starts a second), and the speed that followed it carried that as wow. The
    // writer's clock is followed as it is learnt: a writer 500 ppm off, stamped by a busy
    // engine, would otherwise leave a latency error behind that the level takes past 25 s
    // to undo. Until the host's line has a measured error the speed follows it at the age's
    // pace too: on a busy machine a host of 4096-frame calls has none for its first second
    // and a half, and a speed held meanwhile left a latency error the level took past 25 s.
    const double hostError = clocks.hostPeriodError();
    const bool measured = hostError < kMostMeasuredError;
    const double distance = learnt - ratioStages[0];
    const double band = measured ? kRatioWithinErrors * hostError * learnt : 0.0;
    const double beyond = distance > band ? distance - band : distance < -band ? distance + band : 0.0;
    const double slowSeconds = std::clamp(kUncertainFollowPerPpm * hostError * 1.0e6, smoothing, std::max(smoothing, kUncertainFollowSeconds));
    const double slowShare = 1.0 - std::exp(-blockSeconds / slowSeconds);
    ratioStages[0] += share * beyond + slowShare * (distance - beyond);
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
