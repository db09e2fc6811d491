#include "core/LiveMicTimeLock.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
// An envelope whose mean error is within this is quiet: the final bandwidth holds. A
// noisier one narrows the final bandwidth, to leastFinalShare of it at most.
constexpr double quietEnvelopeNs = 250.0e3;
constexpr double leastFinalShare = 0.4;
// The smallest mean error the loop assumes (the clock's own reading noise), in ns.
constexpr double leastMeanError = 20.0e3;
// Errors beyond this many mean errors are refused, and not less than 5 ms: a step of a
// packet is a new position, not a clock to follow.
constexpr double refuseBeyond = 8.0;
constexpr double leastRefused = 5.0e6;
// Errors are limited to this many mean errors before they move the line.
constexpr double limitAt = 3.0;
// How long refused events must go on before the loop takes their position.
constexpr int64_t movedAfterNs = 500'000'000;
// The period stays within this share of nominal: no two clocks are further apart.
constexpr double mostPeriodDeviation = 0.005;
// The loop's phase gain stays below this per envelope event however long the gap before it.
constexpr double mostOmega = 0.5;
// How fast the mean error and the mean lateness follow the events.
constexpr double errorAveraging = 0.05;
constexpr double latenessAveraging = 0.01;
// Events later than this are a wait for a missing packet or a stall, not the link's jitter:
// they count in no mean lateness.
constexpr double latenessCounted = 40.0e6;
// The stretch over which the earliest event is taken: 0.1 s, growing by 0.05 s per second
// of age to 0.5 s.
constexpr double shortestGroupSeconds = 0.1;
constexpr double longestGroupSeconds = 0.5;
constexpr double groupGrowth = 0.05;
// A stretch also takes at least this many events: its earliest is only near the punctual
// time when there are several to choose from. Blocks of 4096 frames come every 85 ms, one
// or two in a 0.1 s stretch, and a lone event is as late as its thread woke (up to
// milliseconds on a loaded machine): a young loop fitted to those learnt its clock tens of
// ppm wrong for seconds, an error of latency the level then took back over tens of seconds.
constexpr uint32_t leastGroupEvents = 4;
// How long the period is fitted by least squares before the loop alone follows it.
constexpr double fitSeconds = 30.0;
// The fewest envelope events the fit's slope is taken from.
constexpr uint64_t leastFitEvents = 2;
} // namespace

void LiveMicTimeLock::reset(double nominalNsPerFrame) noexcept
{
    nominal = std::isfinite(nominalNsPerFrame) && nominalNsPerFrame > 0.0 ? nominalNsPerFrame : 1.0e9 / 48000.0;
    period = nominal;
    anchored = false;
    grouping = false;
    ageSeconds = 0.0;
    meanError = 0.0;
    hasError = false;
    lateness = 0.0;
    hasLateness = false;
    refusing = false;
    fitting = false;
}

LiveMicTimeLock::Time LiveMicTimeLock::timeOf(double frame) const noexcept
{
    return { timeBase, anchorOffset + (frame - static_cast<double>(anchorFrame)) * period };
}

double LiveMicTimeLock::frameAt(Time time) const noexcept
{
    return static_cast<double>(anchorFrame)
           + (static_cast<double>(time.base - timeBase) + time.offset - anchorOffset) / period;
}

double LiveMicTimeLock::errorOf(int64_t frame, int64_t timeNs) const noexcept
{
    const double predicted = anchorOffset + static_cast<double>(frame - anchorFrame) * period;
    return static_cast<double>(timeNs - timeBase) - predicted;
}

void LiveMicTimeLock::add(int64_t frame, int64_t timeNs, Bandwidth bandwidth) noexcept
{
    if (! anchored || frame < anchorFrame)
    {
        if (ageSeconds == 0.0)
        {
            // A new clock: its period is fitted from here.
            fitting = true;
            fitFrame = frame;
            fitTimeNs = timeNs;
            fitCount = 0;
            fitX = fitY = fitXX = fitXY = 0.0;
        }
        anchored = true;
        grouping = false;
        anchorFrame = frame;
        timeBase = timeNs;
        anchorOffset = 0.0;
        refusing = false;
        return;
    }
    if (frame == anchorFrame)
        return;

    const double error = errorOf(frame, timeNs);
    if (std::abs(error) <= latenessCounted)
    {
        // A plain mean of the first events, then an average that forgets: a young mean
        // that crept up over the first ten seconds moved the level's target with it.
        latenessCount = hasLateness ? latenessCount + 1 : 1;
        const double weight = std::max(latenessAveraging, 1.0 / static_cast<double>(latenessCount));
        lateness = hasLateness ? lateness + weight * (error - lateness) : error;
        hasLateness = true;
    }
    if (! grouping)
    {
        grouping = true;
        groupStartNs = timeNs;
        groupEvents = 0;
        earliestError = error;
        earliestFrame = frame;
        earliestNs = timeNs;
    }
    else if (error < earliestError)
    {
        earliestError = error;
        earliestFrame = frame;
        earliestNs = timeNs;
    }
    // A noisy envelope takes the longest stretches from the start.
    const bool noisyEnvelope = hasError && meanError > quietEnvelopeNs;
    const double span = noisyEnvelope ? longestGroupSeconds
                                      : std::clamp(shortestGroupSeconds + groupGrowth * ageSeconds, shortestGroupSeconds, longestGroupSeconds);
    ++groupEvents;
    if (static_cast<double>(timeNs - groupStartNs) < span * 1.0e9 || groupEvents < leastGroupEvents)
        return;
    grouping = false;
    follow(earliestFrame, earliestNs, bandwidth);
}

void LiveMicTimeLock::follow(int64_t frame, int64_t timeNs, Bandwidth bandwidth) noexcept
{
    const int64_t frames = frame - anchorFrame;
    if (frames <= 0)
        return;
    const double predicted = anchorOffset + static_cast<double>(frames) * period;
    const double error = static_cast<double>(timeNs - timeBase) - predicted;
    const double scale = std::max(hasError ? meanError : leastMeanError, leastMeanError);
    if (std::abs(error) > std::max(refuseBeyond * scale, leastRefused))
    {
        if (! refusing)
        {
            refusing = true;
            refusingSinceNs = timeNs;
        }
        if (timeNs - refusingSinceNs < movedAfterNs)
            return;
        // The stream has moved for good: the line goes through this event, its period kept.
        fitting = false;
        anchorFrame = frame;
        timeBase = timeNs;
        anchorOffset = 0.0;
        refusing = false;
        hasLateness = false;
        return;
    }
    refusing = false;

    const double gapSeconds = static_cast<double>(frames) * period * 1.0e-9;
    // The settled bandwidth narrows where the envelope itself is noisy (a jittery link):
    // the rate's noise grows with the envelope's error times the bandwidth to the 1.5th
    // power, so the bandwidth goes with the error to the power -2/3, down to a fifth.
    const double noisy = hasError ? std::pow(quietEnvelopeNs / std::max(meanError, quietEnvelopeNs), 2.0 / 3.0) : 1.0;
    const double finalHz = bandwidth.finalHz * std::max(noisy, leastFinalShare);
    const double hz = std::max(finalHz, bandwidth.startHz / (1.0 + ageSeconds));
    const double omega = std::min(2.0 * std::numbers::pi * hz * gapSeconds, mostOmega);
    const double limited = std::clamp(error, -limitAt * scale, limitAt * scale);

    anchorOffset = predicted + std::numbers::sqrt2 * omega * limited;
    anchorFrame = frame;
    // A new clock's period waits for its least-squares fit: the wide young loop, fed the
    // error of a line anchored on a single event (as late as its thread woke), turned a
    // few hundred microseconds into hundreds of ppm within a second, for sparse events.
    if (! fitting)
        period = std::clamp(period + omega * omega * limited / static_cast<double>(frames), nominal * (1.0 - mostPeriodDeviation),
                            nominal * (1.0 + mostPeriodDeviation));

    // While young, the period is the least-squares slope of every envelope event since the
    // first: the best estimate a constant clock allows, where the narrowing loop alone would
    // keep for long what its first, noisiest events taught it.
    if (fitting)
    {
        const double x = static_cast<double>(frame - fitFrame);
        const double y = static_cast<double>(timeNs - fitTimeNs);
        ++fitCount;
        fitX += x, fitY += y, fitXX += x * x, fitXY += x * y;
        const double n = static_cast<double>(fitCount);
        const double spread = n * fitXX - fitX * fitX;
        if (fitCount >= leastFitEvents && spread > 0.0)
            period = std::clamp((n * fitXY - fitX * fitY) / spread, nominal * (1.0 - mostPeriodDeviation),
                                nominal * (1.0 + mostPeriodDeviation));
        fitting = ageSeconds < fitSeconds;
    }
    meanError = hasError ? meanError + errorAveraging * (std::abs(error) - meanError) : std::abs(error);
    hasError = true;
    ageSeconds += gapSeconds;

    // Keep the offset small so that it keeps its precision over hours.
    if (std::abs(anchorOffset) > 1.0e9)
    {
        const auto whole = static_cast<int64_t>(anchorOffset);
        timeBase += whole;
        anchorOffset -= static_cast<double>(whole);
    }
}
