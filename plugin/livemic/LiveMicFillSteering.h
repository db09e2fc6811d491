#pragma once

/** The Live Mic reader's speed, steered so that the audio buffered in the ring returns to
    its target and stays there while the phone's clock and the host's differ.

    The fill the reader sees after each block jumps by whole packets as they arrive, so it
    is only ever used through low-pass filters, and the speed moves smoothly: a jump of the
    speed from one block to the next would be heard as a jump in pitch.

    Two paths add up to the speed:
    - a slow proportional-integral loop (0.1 per second and 0.0051 per second squared, its
      measurement filtered twice and its output once over 1.5 s) that learns the clock
      difference, so that the fill settles on the target itself rather than beside it; its
      output is so smooth that the packet rhythm never reaches the pitch;
    - a faster proportional path (0.8 per second, measured over 0.2 s) that acts only
      beyond a dead band of 3 ms around the target: after an underrun, a burst of late
      packets or a concealment, it takes the excess (or the shortfall) back within a few
      seconds, and in steady state it adds nothing.
    The speed stays within 1 % of nominal; the integral, within 0.5 %, and it learns from no
    more than the dead band's error, so that a recovery does not wind it up (a clock
    difference of 0.1 % is learnt within about a minute, 0.3 % within about four).

    Audio thread only; no allocation. */
class LiveMicFillSteering
{
public:
    static constexpr double maximumDeviation = 0.01;
    static constexpr double maximumDrift = 0.005;
    static constexpr double deadBandSeconds = 0.003;

    /** Forgets everything: the speed is nominal again (a new session, a reset). */
    void reset() noexcept;

    /** Keeps the clock difference learnt so far but measures afresh from the given fill
        error (after priming, when the fill has just been rebuilt). */
    void restart(double fillErrorSeconds) noexcept;

    /** One block: the fill's error against its target after the block's read (positive:
        more buffered than the target), and the block's duration. Returns the speed for the
        next block (input frames read per nominal frame). */
    double update(double fillErrorSeconds, double blockSeconds) noexcept;

    double speed() const noexcept { return 1.0 + deviation; }

    /** The clock difference the integral has learnt. */
    double drift() const noexcept { return integral; }

private:
    double slowRaw = 0.0;
    double slowError = 0.0;
    double slowOutput = 0.0;
    double fastError = 0.0;
    double integral = 0.0;
    double deviation = 0.0;
    bool measuring = false;
};
