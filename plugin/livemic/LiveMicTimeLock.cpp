#include "livemic/LiveMicTimeLock.h"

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
// Refused events whose error moved by more than this many mean errors (and 1 ms) while they
// went on ran away from the line: its period is not theirs. (A stream that moved keeps its
// error; one 0.5 % off the period drifts by 2.5 ms over the half second.)
constexpr double driftedBeyond = 4.0;
constexpr double leastDrifted = 1.0e6;
// The period stays within this share of nominal: no two clocks are further apart.
constexpr double mostPeriodDeviation = 0.005;
// The loop's phase gain stays below this per envelope event however long the gap before it.
constexpr double mostOmega = 0.5;
// How fast the mean error and the mean lateness follow the events.
// The lateness is what the level must keep in hand for the link's jitter: a young clock
// follows it over about 2 s of 20 ms writes, a settled one over about 10 s, so that the
// jitter itself does not move the level (a mean over 2 s of a 10 +- 8 ms link still moves
// by 0.3 ms, 20 ppm of speed for the level's correction).
constexpr double errorAveraging = 0.05;
constexpr double latenessAveraging = 0.01;
constexpr double settledLatenessAveraging = 0.002;
constexpr double latenessSettledAfterSeconds = 10.0;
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
// The hull gives the period once it spans this many envelope events and this long.
constexpr int leastFitted = 4;
constexpr double leastFitSeconds = 1.0;
// How long a young clock's period may be the least-squares slope (until the hull gives
// it), and the fewest envelope events that slope is taken from.
constexpr double squaresSeconds = 12.0;
constexpr double leastSquaresEvents = 2.0;
// The line through every event forgets with this time constant.
constexpr double everySeconds = 60.0;
// That line checks the hull once it has this many events' weight.
constexpr double leastEveryWeight = 50.0;
// The hull's slope stays within this many standard errors of that line's.
constexpr double hullWithinErrors = 3.0;
// The envelope's floor is soft when its events lie this much above their lower hull on
// average, against the spread of every event about its least-squares line (in simulated
// links of 10 and 20 ms packets: a hard floor about 0.1 to 0.3, a soft one 0.5 to 0.7).
// A soft floor is hard again below the second share.
constexpr double softFloorShare = 0.4;
constexpr double hardFloorShare = 0.25;
// How far from nominal a writer's clock is expected to be (a share of the period); the
// fewest events of the line through every event before its error weighs the period, and
// the spread of every event about that line beyond which they come over a jittery link
// (a busy machine's late writes spread by well under a millisecond; a writer 500 ppm off
// whose period was weighed there too left a latency error that took the level past 25 s).
constexpr double clockSpread = 500.0e-6;
constexpr double leastPriorWeight = 10.0;
constexpr double jitteryLinkNs = 2.0e6;
// Frames and times are counts from zero, taken within [0, mostInput]: the difference of any
// two fits an int64 exactly, and so does a time plus such a difference. (2^62 ns are 146
// years of a steady clock, 2^62 frames millions of years of audio.)
constexpr int64_t mostInput = int64_t { 1 } << 62;
// An event this much earlier than the latest one is not of the same clock (a steady clock
// never goes back; a block or a write that came late by this much already moved the line):
// the line starts again from it, as for frames that went back.
constexpr int64_t mostBackwardsNs = 100'000'000;
// The mean error the loop ever takes: beyond it events are refused whatever came before (a
// stretch of wild events that the loop accepted one by one, each within eight mean errors,
// would otherwise widen what it accepts without end).
constexpr double mostMeanError = 10.0e6;

int64_t withinInputRange(int64_t value) noexcept
{
    return std::clamp<int64_t>(value, 0, mostInput);
}
} // namespace

void LiveMicTimeLock::reset(double nominalNsPerFrame, Start startAt) noexcept
{
    start = startAt;
    nominal = std::isfinite(nominalNsPerFrame) && nominalNsPerFrame > 0.0 ? nominalNsPerFrame : 1.0e9 / 48000.0;
    anchored = false;
    learnAfresh();
}

void LiveMicTimeLock::learnAfresh() noexcept
{
    period = nominal;
    grouping = false;
    ageSeconds = 0.0;
    meanError = 0.0;
    hasError = false;
    lateness = 0.0;
    hasLateness = false;
    refusing = false;
    historyCount = 0;
    periodUncertainty = mostPeriodDeviation * nominal;
    fitting = false;
    every.clear();
    softFloor = false;
}

LiveMicTimeLock::Time LiveMicTimeLock::timeOf(double frame) const noexcept
{
    return { timeBase, anchorOffset + (frame - static_cast<double>(anchorFrame)) * period };
}

double LiveMicTimeLock::frameAt(Time time) const noexcept
{
    return static_cast<double>(anchorFrame) + framesPast(anchorFrame, time);
}

double LiveMicTimeLock::framesPast(int64_t frame, Time time) const noexcept
{
    // Both time bases lie within the input range, so their difference cannot overflow; the
    // frames past the anchor are kept apart from the anchor's own number, which a double
    // would round beyond 2^53.
    const int64_t base = withinInputRange(time.base);
    return static_cast<double>(anchorFrame - withinInputRange(frame))
           + (static_cast<double>(base - timeBase) + time.offset - anchorOffset) / period;
}

double LiveMicTimeLock::errorOf(int64_t frame, int64_t timeNs) const noexcept
{
    const double predicted = anchorOffset + static_cast<double>(frame - anchorFrame) * period;
    return static_cast<double>(timeNs - timeBase) - predicted;
}

void LiveMicTimeLock::add(int64_t frame, int64_t timeNs, Bandwidth bandwidth) noexcept
{
    frame = withinInputRange(frame);
    timeNs = withinInputRange(timeNs);
    if (! anchored || frame < anchorFrame || timeNs < latestNs - mostBackwardsNs)
    {
        // A new clock, or frames that went back: the period is fitted afresh from here
        // (the events before say nothing of where these frames are).
        historyCount = 0;
        every.clear();
        if (ageSeconds == 0.0)
        {
            fitting = true;
            squares.clear();
        }
        anchored = true;
        grouping = false;
        anchorFrame = frame;
        timeBase = timeNs;
        latestNs = timeNs;
        anchorOffset = 0.0;
        refusing = false;
        return;
    }
    latestNs = std::max(latestNs, timeNs);
    if (frame == anchorFrame)
        return;

    double error = errorOf(frame, timeNs);
    if (start == Start::throughEarliestEvent && ! hasError && error < 0.0)
    {
        // Until its first stretch is done the line runs through its anchor alone, as late as
        // that one event was (a block whose thread woke a millisecond late on a busy
        // machine): an earlier event is nearer the stream's own clock, and the line moves
        // to it. A reader placed on a line anchored late starts that much too close to the
        // writer, more than the young level takes back before the clock settles.
        anchorOffset += error;
        if (grouping)
            earliestError -= error;
        if (hasLateness)
            lateness -= error;
        error = 0.0;
    }
    if (std::abs(error) <= latenessCounted)
    {
        // A plain mean of the events since the lateness was forgotten, until it has as many
        // as the averaging spans: a new position (after a stall) is not judged by its first
        // event, and a young mean that crept up does not move the level's target with it.
        const double share = ageSeconds < latenessSettledAfterSeconds ? latenessAveraging : settledLatenessAveraging;
        latenessEvents = hasLateness ? latenessEvents + 1.0 : 1.0;
        lateness = hasLateness ? lateness + std::max(share, 1.0 / latenessEvents) * (error - lateness) : error;
        hasLateness = true;
        every.add(frame, timeNs, std::exp(-static_cast<double>(frame - every.lastFrame()) * period * 1.0e-9 / everySeconds));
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
            refusingError = error;
        }
        if (timeNs - refusingSinceNs < movedAfterNs)
            return;
        // The stream has moved for good: the line goes through this event, its period kept,
        // and fitted afresh from here. Unless the refused events ran away from the line as
        // they went on: then the period is not this stream's either (the events before were
        // another clock's, or none at all), and the clock is learnt afresh from here.
        const bool drifted = std::abs(error - refusingError) > std::max(driftedBeyond * scale, leastDrifted);
        if (drifted)
        {
            learnAfresh();
            squares.clear();
        }
        fitting = drifted;
        historyCount = 0;
        every.clear();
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
    const bool noisyEnvelope = hasError && meanError > quietEnvelopeNs;
    const double noisy = hasError ? std::pow(quietEnvelopeNs / std::max(meanError, quietEnvelopeNs), 2.0 / 3.0) : 1.0;
    const double finalHz = bandwidth.finalHz * std::max(noisy, leastFinalShare);
    const double hz = std::max(finalHz, bandwidth.startHz / (1.0 + ageSeconds));
    const double omega = std::min(2.0 * std::numbers::pi * hz * gapSeconds, mostOmega);
    const double limited = std::clamp(error, -limitAt * scale, limitAt * scale);

    anchorOffset = predicted + std::numbers::sqrt2 * omega * limited;
    anchorFrame = frame;
    // The period is the hull's slope once the hull spans leastFitSeconds: lateness is
    // one-sided (a jittery link; a host's blocks or a writer late at times on a busy
    // machine, or all of them for a first second) and cannot pull that line. Before that a
    // new clock's period is the least-squares slope of its envelope events (the loop's only
    // while the hull has too few events, after the stream moved); a new clock's period
    // waits for that fit: the wide young loop, fed the error of a line anchored on a single
    // event (as late as its thread woke), turned a few hundred microseconds into hundreds of
    // ppm within a second, for sparse events. (A least-squares slope kept for a quiet
    // clock's first 12 s took in a first second of blocks 0.3-2 ms late and held the ratio
    // 20-370 ppm off for seconds, 30 ppm at 10 s: a latency error the level took back past
    // 15 s.)
    remember(frame, timeNs);
    measurePeriodError();
    const bool byHull = fitPeriod();
    // On a noisy envelope the least-squares line through every event is the check on the
    // hull, and the period where the floor is soft. Its slope is unbiased whatever the
    // lateness's shape, and its own uncertainty is known: where the floor is hard the hull's
    // slope is far better while it is right, but one early event or a short edge over the
    // mean can tilt it by hundreds of ppm for many seconds (through the real engine on a
    // 10 +- 8 ms link: -262 ppm at 10 s, -44 ppm at 30 s, where the least-squares line was
    // within 12 ppm from 18 s on); it is kept within three standard errors of that line.
    bool bounded = false;
    if (byHull && noisyEnvelope && every.hasSlope() && every.weight() >= leastEveryWeight
        && static_cast<double>(every.spanFrames()) * period >= leastFitSeconds * 1.0e9)
    {
        const double slope = every.slope();
        const double within = hullWithinErrors * every.slopeError();
        period = withinClockRange(softFloor ? slope : std::clamp(period, slope - within, slope + within));
        bounded = true;
    }
    bool fresh = byHull; // the period fitted afresh from the events, not moved by the loop
    if (! byHull && ! fitting)
        period = withinClockRange(period + omega * omega * limited / static_cast<double>(frames));
    if (fitting)
    {
        squares.add(frame, timeNs);
        if (! byHull && squares.weight() >= leastSquaresEvents && squares.hasSlope())
        {
            period = withinClockRange(squares.slope());
            fresh = true;
        }
        fitting = ageSeconds < squaresSeconds;
    }
    if (every.hasSlope() && every.weight() >= leastPriorWeight && onJitteryLink())
        weighAgainstNominal(fresh, bounded);
    meanError = std::min(hasError ? meanError + errorAveraging * (std::abs(error) - meanError) : std::abs(error), mostMeanError);
    hasError = true;
    ageSeconds += gapSeconds;

    // Keep the offset small so that it keeps its precision over hours (and the time base
    // within the input range, where differences of times cannot overflow).
    if (std::abs(anchorOffset) > 1.0e9)
    {
        const auto base = static_cast<int64_t>(
            std::clamp(static_cast<double>(timeBase) + std::trunc(anchorOffset), 0.0, static_cast<double>(mostInput)));
        anchorOffset -= static_cast<double>(base - timeBase);
        timeBase = base;
    }
}

double LiveMicTimeLock::withinClockRange(double nsPerFrame) const noexcept
{
    return std::clamp(nsPerFrame, nominal * (1.0 - mostPeriodDeviation), nominal * (1.0 + mostPeriodDeviation));
}

bool LiveMicTimeLock::onJitteryLink() const noexcept
{
    return every.spread() > jitteryLinkNs;
}

void LiveMicTimeLock::weighAgainstNominal(bool fresh, bool bounded) noexcept
{
    // What a young clock's events on a jittery link say of its period is uncertain by the
    // least-squares line's standard error: on a 10 +- 8 ms link some 2000 ppm after a second
    // and 500 ppm after three, on a lossy one more. A slope fitted to a handful of envelope
    // events, a young hull's edge or the wide young loop lay up to the 0.5 % bound off in
    // the first seconds (through the real engine: a pitch 8 cents off, and a latency error
    // the level and splices then took back). So the period stays within three of those
    // errors of that line (the line gives it where the loop would), and is weighed against
    // what clocks are: within about 500 ppm of nominal. It is drawn towards nominal by the
    // share error^2 / (error^2 + spread^2), the least mean square error for clocks so
    // spread: most of the way while the error is thousands of ppm, a few per cent at tens
    // of ppm (after about 10 s), nothing once settled.
    const double slope = every.slope();
    const double error = every.slopeError();
    if (! fresh)
        period = slope;
    else if (! bounded)
        period = std::clamp(period, slope - hullWithinErrors * error, slope + hullWithinErrors * error);
    const double spread = clockSpread * nominal;
    period = withinClockRange(nominal + (period - nominal) * spread * spread / (spread * spread + error * error));
}

void LiveMicTimeLock::remember(int64_t frame, int64_t timeNs) noexcept
{
    if (historyCount == 0)
    {
        fitFrame = frame;
        fitTimeNs = timeNs;
        historyStart = 0;
    }
    if (historyCount == historySize)
    {
        historyStart = (historyStart + 1) % historySize;
        --historyCount;
    }
    const int at = (historyStart + historyCount) % historySize;
    historyFrames[at] = frame - fitFrame;
    historyNs[at] = timeNs - fitTimeNs;
    ++historyCount;
}

void LiveMicTimeLock::measurePeriodError() noexcept
{
    // The spread of a few events is itself uncertain: an error is widened as Student's t
    // widens a normal bound for its degrees of freedom (within a few per cent: 2.1 times at
    // two, 1.6 at three, 1.1 at ten).
    const auto widen = [](double freedom) { return 1.0 + 3.0 / (freedom * std::sqrt(freedom)); };
    // Two envelope events say nothing of how far off their line's slope is: the uncertainty
    // stays as it was (as wide as clocks are apart for a new clock; as learnt for a line
    // that took a new position, its period kept).
    if (historyCount < 2)
        return;
    const auto slot = [this](int i) { return (historyStart + i) % historySize; };
    const double x0 = static_cast<double>(historyFrames[slot(0)]);
    const double y0 = static_cast<double>(historyNs[slot(0)]);
    double meanX = 0.0, meanY = 0.0;
    for (int i = 0; i < historyCount; ++i)
    {
        meanX += static_cast<double>(historyFrames[slot(i)]) - x0;
        meanY += static_cast<double>(historyNs[slot(i)]) - y0;
    }
    const double n = static_cast<double>(historyCount);
    meanX /= n, meanY /= n;
    double xx = 0.0, xy = 0.0, yy = 0.0;
    for (int i = 0; i < historyCount; ++i)
    {
        const double dx = static_cast<double>(historyFrames[slot(i)]) - x0 - meanX;
        const double dy = static_cast<double>(historyNs[slot(i)]) - y0 - meanY;
        xx += dx * dx, xy += dx * dy, yy += dy * dy;
    }
    if (xx <= 0.0)
        return;
    double error = mostPeriodDeviation * nominal;
    // From the envelope events' own spread about their line, once there are four.
    if (historyCount >= 4)
    {
        const double freedom = n - 2.0;
        error = std::min(error, widen(freedom) * std::sqrt(std::max(yy - xy * xy / xx, 0.0) / freedom / xx));
    }
    // And from the spread of every event about theirs: the envelope's events lie no
    // further from the clock than the events they were chosen from. This is what tells a
    // quiet clock's period within its first few envelope events (four stretches of a
    // 4096-frame host's blocks span more than a second).
    if (every.hasSlope() && every.weight() >= 4.0)
    {
        const double freedom = every.weight() - 2.0;
        error = std::min(error, widen(freedom) * std::sqrt(every.residualSquares() / freedom / xx));
    }
    periodUncertainty = error;
}

bool LiveMicTimeLock::fitPeriod() noexcept
{
    if (historyCount < leastFitted)
        return false;
    const auto slot = [this](int i) { return (historyStart + i) % historySize; };
    const double first = static_cast<double>(historyFrames[slot(0)]);
    const double last = static_cast<double>(historyFrames[slot(historyCount - 1)]);
    if ((last - first) * period < leastFitSeconds * 1.0e9)
        return false;
    // The lower hull of the events (their frames only grow), by the monotone chain; each
    // point relative to the oldest so that the products stay exact in a double.
    const auto x = [&](int i) { return static_cast<double>(historyFrames[slot(i)]) - first; };
    const auto y = [&](int i) { return static_cast<double>(historyNs[slot(i)]) - static_cast<double>(historyNs[slot(0)]); };
    int size = 0;
    double meanX = 0.0;
    for (int i = 0; i < historyCount; ++i)
    {
        meanX += x(i);
        while (size >= 2)
        {
            const int a = hull[size - 2];
            const int b = hull[size - 1];
            // b lies on or above the line from a to i: not on the lower hull.
            if ((x(b) - x(a)) * (y(i) - y(a)) - (y(b) - y(a)) * (x(i) - x(a)) > 0.0)
                break;
            --size;
        }
        hull[size++] = i;
    }
    meanX /= static_cast<double>(historyCount);
    double slope = period;
    int edgeStart = hull[0];
    // The edge over the mean frame: the highest line under every event on their average.
    for (int k = 0; k + 1 < size; ++k)
    {
        const int a = hull[k];
        const int b = hull[k + 1];
        if (x(b) >= meanX || k + 2 == size)
        {
            const double frames = x(b) - x(a);
            if (frames > 0.0)
                slope = (y(b) - y(a)) / frames;
            edgeStart = a;
            break;
        }
    }
    period = withinClockRange(slope);
    // The envelope's floor is soft when its events lie far above that line against the
    // spread of every event about its least-squares line: the earliest of a stretch's many
    // events lies near a hard floor (a lateness as likely near nothing as anywhere: a
    // datagram that crossed the link whole), but well above a soft one (a datagram that
    // waits for the later of its two fragments, a lateness whose likelihood grows only from
    // nothing at the floor). There the hull's edge rests on a few lucky events and its
    // slope jumps by hundreds of ppm as they come and go; the least-squares line through
    // every event then gives the period.
    double above = 0.0;
    for (int i = 0; i < historyCount; ++i)
        above += y(i) - y(edgeStart) - period * (x(i) - x(edgeStart));
    above /= static_cast<double>(historyCount);
    softFloor = above > (softFloor ? hardFloorShare : softFloorShare) * every.spread();
    return true;
}
