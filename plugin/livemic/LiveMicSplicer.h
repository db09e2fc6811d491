#pragma once

#include <array>
#include <cstddef>

/** Takes excess latency out of the Live Mic monitor's input, or puts missing latency back,
    without changing its pitch: a splice removes (or repeats) a stretch of whole pitch
    periods, the way a network jitter buffer does it. The stretch's length is the shift
    between 2 and 6 ms at which the audio best matches itself (normalised correlation over
    the cross-fade); in near-silence any shift matches and the one closest to what is
    wanted is taken. The two sides are joined by a raised-cosine cross-fade of up to 5 ms.

    The caller puts the ring frames around the splice point into window() (frame r, the
    first one the splice replaces, at window()[longestShift]), chooses the shift, then
    copies the frames that follow the shift (from r + shift when removing, r - shift when
    repeating) into its block and lets blend() cross-fade the first ones.

    Plain state, no allocation: the audio thread owns it. */
class LiveMicSplicer
{
public:
    static constexpr int shortestShift = 96;   // ring frames: 2 ms at 48 kHz
    static constexpr int longestShift = 288;   // 6 ms
    static constexpr int longestCrossFade = 240;
    static constexpr int shortestCrossFade = 16;
    static constexpr int windowFrames = 2 * longestShift + longestCrossFade;

    enum class Direction
    {
        remove, // the frames from r to r + shift are not played
        repeat  // the frames from r - shift to r are played again
    };

    struct Plan
    {
        int shift = 0;     // 0: no splice
        int crossFade = 0; // frames
    };

    /** Frames r - longestShift .. r + longestShift + longestCrossFade of the ring. */
    float* window() noexcept { return frames.data(); }

    /** The shift (in ring frames) to splice at, for `wanted` frames, at most `most` (and
        at least shortestShift), with a cross-fade of at most crossFadeLimit frames. No
        splice when that limit is below shortestCrossFade or `most` below shortestShift. */
    Plan choose(Direction direction, int wanted, int crossFadeLimit, int most = longestShift) const noexcept;

    /** Cross-fades the first plan.crossFade frames of `block` (the frames after the shift)
        from the frames that the splice replaces, window()[longestShift ...]. */
    void blend(const Plan& plan, float* block, size_t count) const noexcept;

private:
    std::array<float, windowFrames> frames {};
};
