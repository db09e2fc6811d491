#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class PolyphaseResampler;
class VResampler;

/** Band-limited sample-rate conversion for the audio thread: any number of channels (1 to
    64), planar or interleaved buffers, a fixed or a variable ratio. It serves take sync and
    the preview (fixed) as well as the Live Mic monitor (variable, steered by the drift).

    Between integer rates whose ratio reduces to at most 1000 output phases (every rate a
    studio uses) it runs zita-resampler's polyphase Resampler with a filter of half length
    56 periods of the lower rate: between 48 and 44.1 kHz, flat within 0.01 dB up to
    20 kHz, images and aliases below -113 dB (44.1 -> 48) and -130 dB (48 -> 44.1).

    A converter prepared as variable (whose speed a caller steers block by block without
    clicks) runs zita's VResampler at the same length, on the input raised first to twice
    its rate by the polyphase Resampler (half length 32 at 48 kHz input, 56 below). The
    VResampler interpolates between its filter's phases, an error that grows with the
    square of the frequency over its input rate: at the input's own rate it leaves images
    near -98 dB beside a 20 kHz tone whatever the length; at twice the rate, -110 dB. A new
    speed is ramped across the call from the last one, in steps of rampFrames, and then
    followed smoothly over about smoothingFrames output frames; a speed stepped once a
    block would leave images that grow with how fast the speed moves (-98 dB at 20 kHz
    for 300 ppm at 0.25 Hz; ramped, -121 dB). Measured from the 48 kHz ring to 44.1 and
    48 kHz, steady at 1 and +-500 ppm and moving (bench/RateConverterBench): 20 kHz within
    0.002 dB of 1 kHz, images and aliases of tones up to 20 kHz below -110 dB, THD+N of
    997 Hz -144 dB (float input), a delay of 98 input frames at 44.1 kHz and 92 at 48 kHz
    (2 ms; 64 and 56 without the oversampler), at about twice the VResampler's cost alone
    (0.55 to 0.87 % of a 512-frame block, mono, on a loaded machine). libsamplerate's SINC_BEST_QUALITY is cleaner
    still (-146 dB) at 9.6 % of the block; SINC_MEDIUM_QUALITY droops 3.3 dB at 20 kHz and
    costs 1.9 %; raising the rate three times gains nothing on the tones and costs 50 %
    more. Any other pair of rates runs the VResampler on the input as it is (images near
    -98 dB at 20 kHz).

    The fixed length is the shortest of those measured (bench/RateConverterBench, 32 to 96)
    that keeps 20 kHz within 0.1 dB of 1 kHz at 44.1 kHz: zita places the filter's cut-off
    2.6 / length below the lower Nyquist frequency, so a shorter filter droops early (at 32,
    -3.8 dB at 20 kHz; at 48, -0.16 dB from 48 kHz and -0.24 dB from 44.1 kHz). At 56 the
    cost is about 1.5 times that of 32, well within 1 % of a 512-frame block. The
    oversampler's length is chosen the same way: at 24 it droops 0.75 dB at 20 kHz, at 32
    0.002 dB, and 48 costs more for nothing.

    A rate within rounding of a whole number (one a caller worked out, such as
    48000 / (48000 / 44100.0), a hair below 44100) counts as that number: taken as it is,
    it would send a fixed pair to the interpolating converter and leave a steered one
    without its oversampler, at the images of the input's own rate (-98 dB at 20 kHz).

    The converter pulls input only as its output needs it: a caller that hands it more
    input than a call takes keeps the rest (process() returns how much went in).

    prepare() allocates (the filter tables, scratch space for maxFrames frames); nothing
    after it does: reset(), prime(), setSpeed() and process() take no lock, make no
    allocation and no system call.

    Timing: after reset() and prime(), output frame k sounds at input time
    k x inputRate / outputRate counted from the first frame given to process(); the
    filter's own delay is absorbed by prime(), which takes the frames before that first
    frame (up to primeFrames() of them; missing ones count as silence). */
class RateConverter
{
public:
    RateConverter();
    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    /** Half the filter's length in periods of the lower of the two rates (in input frames
        when the rate goes up; primeFrames() gives the exact history in input frames). */
    static constexpr int halfLength = 56;

    /** The steered converter raises its input to this many times its rate, with a
        polyphase filter of this half length (in input frames), before it interpolates. */
    static constexpr int oversampling = 2;
    static constexpr int oversamplerHalfLength = 32;
    /** The taps either side of the centre, at the raised rate, of the steered stage after
        the oversampler when the output holds the input's whole band. */
    static constexpr int steeredStageTaps = 24;

    /** An output of liftedFrom times the input's rate or more (176.4 and 192 kHz from 44.1
        and 48 kHz) is made at half its rate and raised twice by a halfband filter of
        liftTaps taps either side in its odd phase (its even phase is the frame itself). */
    static constexpr double liftedFrom = 3.5;
    static constexpr int liftTaps = 12;

    /** The most channels one converter serves. */
    static constexpr int maximumChannels = 64;

    /** The speeds setSpeed() accepts: a changed ratio is smoothed, not unbounded. */
    static constexpr double minimumSpeed = 0.9;
    static constexpr double maximumSpeed = 1.05;
    /** Output frames over which the variable converter moves to a new speed. */
    static constexpr double smoothingFrames = 256.0;

    /** Sets up conversion of `channels` channels from inputRate to outputRate, for calls
        of at most maxFrames frames in or out. A variable converter accepts setSpeed().
        Returns false (and converts nothing) for rates that are not finite and positive, a
        ratio outside 1/16 .. 16 or a channel count outside 1 .. maximumChannels. Not on
        the audio thread. */
    bool prepare(int channels, double inputRate, double outputRate, int maxFrames, bool variable = false);

    bool isPrepared() const noexcept { return prepared; }
    /** The two rates are the same and no variable ratio was asked for: callers copy. */
    bool isIdentity() const noexcept { return identity; }
    bool isVariable() const noexcept { return steered; }
    int numChannels() const noexcept { return channels; }
    double inputRate() const noexcept { return rateIn; }
    double outputRate() const noexcept { return rateOut; }
    int maximumFrames() const noexcept { return maxFrames; }

    /** Input frames the filter holds before the frame it is centred on (its delay in
        input frames before prime() compensates it). The filter is longer in input frames
        when the rate goes down: its half length is halfLength output periods. */
    int primeFrames() const noexcept { return historyFrames; }

    /** For the polyphase converter, the cycle of its phases: every outputCycle() output
        frames consume exactly inputCycle() input frames, so output frame
        j x outputCycle() after a reset sounds at input frame j x inputCycle(). 0 for a
        variable converter, whose phase is continuous. */
    int64_t outputCycle() const noexcept { return cycleOut; }
    int64_t inputCycle() const noexcept { return cycleIn; }

    /** Empties the filter (silence history, phase 0) and sets the speed back to 1. */
    void reset() noexcept;

    /** Loads the frames that come before the first frame process() will be given, the
        newest last: history[c][0 .. frames-1]; fewer than primeFrames() are padded with
        silence in front, more are cut to the newest primeFrames(). history may be null
        for silence. Call right after reset(); it produces no output. */
    void prime(const float* const* history, int frames) noexcept;

    /** prime() from interleaved frames of numChannels() channels. */
    void primeInterleaved(const float* history, int frames) noexcept;

    /** The variable converter's speed: input frames taken per nominal input frame (above
        1 the input is consumed faster and the output pitched up). Clamped to
        [minimumSpeed, maximumSpeed]; a value that is not finite counts as 1. Ignored by a
        converter that is not variable. */
    void setSpeed(double speed) noexcept;
    double speed() const noexcept { return currentSpeed; }

    /** Converts up to inFrames input frames into at most outFrames output frames (both at
        most maxFrames); returns the input frames taken, *produced gets the output frames
        made. Frames taken but not yet heard stay inside the filter: feed the next call
        from the first frame not taken. */
    int process(const float* const* in, int inFrames, float* const* out, int outFrames, int* produced) noexcept;

    /** process() on interleaved buffers of numChannels() channels. A null input feeds
        silence, a null output discards what is made. */
    int processInterleaved(const float* in, int inFrames, float* out, int outFrames, int* produced = nullptr) noexcept;

    /** Input frames that certainly let process() make outFrames frames from where it is
        now: an upper bound, so that a caller who hands over this many never runs short.
        For the variable converter, at `speed` (the step moves towards it from wherever it
        was) and with the look-ahead the filter still takes in after a reset. */
    int inputFramesFor(int outFrames, double speed) const noexcept;
    int inputFramesFor(int outFrames) const noexcept { return inputFramesFor(outFrames, currentSpeed); }

    /** The converter's delay from input to output, in input frames, once primed. */
    double latencyInputFrames() const noexcept;

private:
    /** Clears *produced and bounds both frame counts to the prepared block; false when
        not prepared (the call makes and takes nothing). */
    bool admit(int& inFrames, int& outFrames, int* produced) const noexcept;
    int run(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept;
    /** The converter to the output's rate, or to half of it ahead of the halfband filter. */
    int runInner(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept;
    int innerInputFramesFor(int outFrames, double speed) const noexcept;
    double innerLatencyInputFrames() const noexcept;
    void feedInner(const float* interleaved, int frames) noexcept;
    /** The halfband filter's stage: output frames from the frames it holds, and up to
        `wanted` more frames from the converter before, of up to inFrames input frames
        (null: silence); returns the input frames taken. */
    int runLifted(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept;
    int fillLift(const float* in, int inFrames, int wanted) noexcept;
    int runOversampled(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept;
    /** Passes up to inFrames input frames (null: silence) through the oversampler, onto the
        raised frames waiting for the interpolating stage; returns the frames taken. */
    int raise(const float* in, int inFrames) noexcept;
    /** The stage after the oversampler (or the only one): its input size, and one call. */
    int secondStageSize() const noexcept;
    int secondStage(const float* in, int inFrames, float* out, int outFrames, int& made) noexcept;
    /** Raised frames the interpolating stage may take for outFrames at `speed`, and the
        input frames that certainly make that many. */
    int raisedFramesFor(int outFrames, double speed) const noexcept;
    int inputForRaised(int raisedFrames) const noexcept;
    void feedHistory(const float* interleaved, int frames) noexcept;

    std::unique_ptr<PolyphaseResampler> fixed;
    std::unique_ptr<VResampler> variableRate;
    // The steered converter's first stage: the input at `oversampling` times its rate.
    std::unique_ptr<PolyphaseResampler> oversampler;
    std::vector<float> between; // raised frames, interleaved; the waiting ones from betweenStart
    size_t betweenStart = 0, betweenCount = 0;
    int firstLookAheadOwed = 0; // the oversampler's look-ahead still to take in, in input frames
    int primeSilence = 0;       // silent raised frames that make the interpolating stage's history even
    bool prepared = false;
    bool identity = false;
    bool steered = false; // prepared as variable: setSpeed() moves it
    int channels = 0;
    int maxFrames = 0;
    double ratio = 1.0; // output frames per input frame
    double rateIn = 0.0, rateOut = 0.0;
    double currentSpeed = 1.0;
    double rampedSpeed = 1.0; // the oversampled converter's speed where its last call ended
    static constexpr int rampFrames = 32;
    int64_t cycleOut = 0, cycleIn = 0;
    int historyFrames = 0;
    // Input frames the filter still takes in before its first output after a reset: its
    // look-ahead, which a caller must hand over on top of what the output needs.
    int lookAheadOwed = 0;
    std::vector<float> interleavedIn, interleavedOut;
    int innerHistoryFrames = 0; // the converter before the halfband filter's own history

    // The halfband filter's stage, when lifted: the frames of the converter before it,
    // one row per channel: liftTaps - 1 of history before liftNext, whose two output frames come
    // next (the first of them already played when liftHalfPlayed), then the look-ahead.
    bool lifted = false;
    alignas(16) std::array<float, 2 * liftTaps> liftKernel {};
    std::vector<float> lift;     // a row of liftFrames frames per channel
    std::vector<float> liftMade; // the converter before's frames, interleaved, on their way in
    size_t liftFrames = 0;
    size_t liftCount = 0, liftNext = 0;
    bool liftHalfPlayed = false;
    // After prime(), the converter before starts liftExtension input frames early: of the
    // liftExtensionMade frames it makes from them, those before the filter's history are
    // dropped (liftDrop still to go).
    int liftDrop = 0;
    int liftExtension = 0, liftExtensionMade = 0;
};
