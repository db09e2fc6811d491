#pragma once

#include "livemic/LiveMicLineFit.h"

#include <cstdint>

/** A delay-locked loop that fits a line through the times at which a stream's frames
    happened: each event says "frame k was at time t" (a write stamp, the start of a host
    block), and the loop predicts the time of any frame from a position and a period that
    move only slowly. What it smooths away is the events' timing noise: a writer that
    writes in bursts as packets arrive, a block that starts late because its thread woke
    late. What it keeps is the stream's own clock.

    Such noise only ever makes an event late, never early. So the loop follows the lower
    envelope of the events: of the events within each stretch (0.1 s at first, growing to
    0.5 s as the loop ages, and never fewer than four events) only the earliest against the
    line moves it. Of 25 packets with a jitter of 16 ms the earliest is within about 0.6 ms
    of the punctual time. For a host's blocks the line runs, before its first stretch is
    done, through the earliest event so far, not through the one it was anchored on (a
    first block a millisecond late would otherwise hold the reader that much too close to
    the writer). A link's line keeps its first anchor: moved to the earliest of a jittery
    link's first datagrams, its period later lay up to four times further off in some runs.

    A second-order loop on those envelope events: the position follows them with gain
    sqrt(2) x w, the period with gain w squared, w = 2 pi B x (time since the last one),
    B the loop's bandwidth. B starts wide and narrows as the loop ages
    (B = max(final, start / (1 + age / 1 s))): a new clock is learnt within seconds while
    the settled loop ignores the noise. The final bandwidth (0.05 Hz) holds while the
    envelope's mean error is within 0.25 ms (a writer on its own clock, a host's blocks);
    on a jittery link it narrows with that error to the power -2/3, to 0.02 Hz at most, so
    that the rate's noise (which grows with the error times B to the 1.5th) stays small,
    and the envelope is taken over 0.5 s stretches from the start. An envelope event far from the line (beyond eight
    times the loop's mean error, at least 5 ms) does not move it; when such events persist
    for half a second the stream has moved for good (a packet more or less, a new link
    delay) and the line takes the new position, its period kept; unless their errors ran
    away from the line over that half second (by more than four mean errors and 1 ms): then
    the period is not the stream's either, and the clock is learnt afresh from there. Errors
    within that are limited to three times the mean error, and the mean error to 10 ms (so
    that wild events accepted one by one cannot widen what the loop accepts without end).

    Where the envelope is noisy (its mean error beyond 0.25 ms: a jittery link), the period
    is not the loop's: it is the slope of the line that lies under every
    envelope event of the last minute or so (the latest 128) and is as high as it can be on
    their average: the lower hull's edge over their mean frame. With a lateness that is
    never negative and often near none (a link's least delay), that line converges as the
    events' number, not as its square root: where a least-squares fit or the loop alone let
    a 10 +- 8 ms link move the ratio by 50 to 100 ppm for tens of seconds, the hull's slope
    is within a few ppm once it spans a few seconds. That holds where the floor is hard (a
    lateness as likely near none as anywhere). Where it is soft (a datagram larger than the
    link's MTU arrives with the later of its two fragments, so a lateness near the least delay
    is rare) the hull rests on a few lucky events and its slope jumps by hundreds of ppm as
    they come and go; there the period is the slope of an exponentially weighted
    least-squares line through every event within 40 ms of the line (about the last minute),
    which is as good as the data allow on such a floor. The floor counts as soft when the
    envelope events lie far above their hull against the spread of every event about that
    line. Where it is hard, that line still bounds the hull: its slope stays within three of
    the line's standard errors (one early event, made a corner of the hull, tilted its edge
    by hundreds of ppm for many seconds). The loop keeps the position. Where the
    envelope is quiet (a writer on its own clock, a host's blocks), the period of a new clock
    is the least-squares slope through the envelope events since it was new (nominal until
    it has two) only until the hull spans a second, then the hull's as well: on a busy
    machine every block of the first second may start late, and a least-squares slope that
    takes those in stays tens of ppm off for ten seconds; the hull's edge does not.

    On a jittery link (every event's spread about the least-squares line beyond 2 ms) a young
    clock's period is also weighed against nominal: held within three of that line's
    standard errors and drawn towards nominal by error^2 / (error^2 + (500 ppm)^2), the least
    mean square error for clocks that far apart. In its first seconds such a link's events
    tell the period only to thousands of ppm, and the slopes fitted to them reached the
    0.5 % bound (a pitch 8 cents off, replayed through the monitor from the real engine's
    writes); after about 10 s the weighing moves the period by a few per cent of its
    distance from nominal, and by nothing once settled.

    Any events at all leave it on the clock of the events that follow within a second or
    two: every difference of frames and times is taken where it cannot overflow, an event of
    a clock that went back starts the line again (see add()), and a refusal or a stretch
    started by a wild event ends as the next ones come.

    Plain state, no allocation, no system call: the audio thread owns it. */
class LiveMicTimeLock
{
public:
    struct Bandwidth
    {
        double startHz = 1.0;
        double finalHz = 0.05;
    };

    /** Where the line runs before its first stretch is done. */
    enum class Start
    {
        throughFirstEvent, // a link's datagrams: their first events say little of its floor
        throughEarliestEvent // a host's blocks: none starts early, so the earliest is nearest the clock
    };

    /** Forgets everything: the next event anchors the line at the nominal period (ns per frame). */
    void reset(double nominalNsPerFrame, Start startAt = Start::throughFirstEvent) noexcept;

    /** Keeps the learnt period and age but forgets the position: the next event anchors the
        line (after a pause in the events that says nothing of the clock, such as offline blocks). */
    void forgetPosition() noexcept
    {
        anchored = false;
        grouping = false;
    }

    /** Frame `frame` happened at `timeNs`. Frames and times are counts from zero, taken
        within [0, 2^62]. Frames never go back, nor does a steady clock: an event whose frame
        went back, or whose time lies more than 100 ms before the latest event's, is of
        another clock (or the ones before it were), and the line starts again from it. */
    void add(int64_t frame, int64_t timeNs, Bandwidth bandwidth) noexcept;

    bool isAnchored() const noexcept { return anchored; }

    /** A time in ns as a whole part and a fraction that keeps its precision. */
    struct Time
    {
        int64_t base = 0;
        double offset = 0.0;
    };

    /** The line's time of a frame. */
    Time timeOf(double frame) const noexcept;

    /** The line's frame at a time. */
    double frameAt(Time time) const noexcept;

    /** The line's frames past frame `frame` at a time: exact however large the frames'
        numbers, where frameAt() is rounded to a double's precision. */
    double framesPast(int64_t frame, Time time) const noexcept;

    double nsPerFrame() const noexcept { return period; }

    /** Seconds of events the loop has followed since it was reset. */
    double age() const noexcept { return ageSeconds; }

    /** How uncertain the period is, in ns per frame: the standard error of a least-squares
        slope through the envelope events the period is fitted to (those since the line was
        anchored, the latest 128), from their own spread about that line once there are four,
        or from the spread of every event about theirs (which the envelope's events lie
        within), whichever is less; widened for few degrees of freedom as Student's t widens
        a normal bound. As wide as clocks are apart (0.5 % of nominal) until measured. The
        hull's edge is known better than this on a hard floor: an upper bound there, which is
        what a caller weighing how far to trust the period wants. */
    double periodError() const noexcept { return periodUncertainty; }

    /** How late the events are on average against the line (its envelope), in ns. */
    double meanLatenessNs() const noexcept { return lateness; }

    /** Whether the events come over a jittery link: their spread about the least-squares
        line through every event is beyond 2 ms (a busy machine's late writes spread by well
        under a millisecond). */
    bool onJitteryLink() const noexcept;

private:
    void follow(int64_t frame, int64_t timeNs, Bandwidth bandwidth) noexcept;
    double errorOf(int64_t frame, int64_t timeNs) const noexcept;

    double nominal = 1.0e9 / 48000.0;
    double period = 1.0e9 / 48000.0;
    bool anchored = false;
    int64_t anchorFrame = 0;
    int64_t timeBase = 0; // ns; the anchor's time is timeBase + anchorOffset
    int64_t latestNs = 0; // the latest event's time since the line was anchored
    double anchorOffset = 0.0;
    double ageSeconds = 0.0;
    double meanError = 0.0;
    bool hasError = false;
    double lateness = 0.0;
    bool hasLateness = false;
    double latenessEvents = 0.0; // since the lateness was last forgotten
    // The stretch of events being gathered, and its earliest so far.
    bool grouping = false;
    int64_t groupStartNs = 0;
    uint32_t groupEvents = 0;
    int64_t earliestFrame = 0;
    int64_t earliestNs = 0;
    double earliestError = 0.0;
    // The envelope events the period is fitted to, oldest first, as frames and ns from the
    // first of them (a ring of the latest historySize), and room for their lower hull.
    static constexpr int historySize = 128;
    void remember(int64_t frame, int64_t timeNs) noexcept;
    /** A period kept within 0.5 % of nominal: no two clocks are further apart. */
    double withinClockRange(double nsPerFrame) const noexcept;
    /** The standard error of the least-squares slope through the remembered envelope events. */
    void measurePeriodError() noexcept;
    double periodUncertainty = 0.0;
    /** Sets the period from the hull; false while there are too few events for one. */
    bool fitPeriod() noexcept;
    /** On a jittery link: the period bounded by the line through every event and drawn
        towards nominal as far as that line's error says (see the definition). */
    void weighAgainstNominal(bool fresh, bool bounded) noexcept;
    // The least-squares fit of the envelope events of a young clock.
    bool fitting = false;
    LiveMicLineFit squares;
    int64_t fitFrame = 0;
    int64_t fitTimeNs = 0;
    int historyStart = 0;
    int historyCount = 0;
    int64_t historyFrames[historySize] {};
    int64_t historyNs[historySize] {};
    int hull[historySize] {};
    // The first of a run of refused envelope events, for a stream that moved for good.
    bool refusing = false;
    int64_t refusingSinceNs = 0;
    double refusingError = 0.0;
    /** Forgets the period, the age and the errors learnt (not the position). */
    void learnAfresh() noexcept;
    // A least-squares line through every event (not only the envelope's) of about the last
    // minute, exponentially weighted; and whether the envelope's floor is soft (see fitPeriod).
    LiveMicLineFit every;
    bool softFloor = false;
    Start start = Start::throughFirstEvent;
};
