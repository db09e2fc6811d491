#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class Resampler;
class VResampler;

/** Band-limited sample-rate conversion for the audio thread: any number of channels,
    planar buffers in and out, a fixed or a variable ratio.

    Between integer rates whose ratio reduces to at most 1000 output phases (every rate a
    studio uses) it runs zita-resampler's polyphase Resampler with a filter of half length
    32 periods of the lower rate: images and aliases below -125 dB, flat within 0.005 dB
    up to 20 kHz at 44.1 kHz. Any other pair, and a converter prepared as variable (whose ratio a caller
    steers block by block without clicks), runs zita's VResampler at the same length, whose
    interpolated filter phases keep images near -93 dB.

    prepare() allocates (the filter tables, scratch space for maxFrames frames); nothing
    after it does: reset(), prime(), setRatioFactor() and process() take no lock and make
    no allocation.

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
    static constexpr int halfLength = 32;

    /** Sets up conversion of `channels` channels from inputRate to outputRate, for calls
        of at most maxFrames frames in or out. A variable converter accepts
        setRatioFactor(). Returns false (and converts nothing) for rates that are not
        finite and positive or a ratio outside 1/16 .. 16. Not on the audio thread. */
    bool prepare(int channels, double inputRate, double outputRate, int maxFrames, bool variable = false);

    bool isPrepared() const noexcept { return prepared; }
    /** The two rates are the same and no variable ratio was asked for: callers copy. */
    bool isIdentity() const noexcept { return identity; }
    int numChannels() const noexcept { return channels; }
    double inputRate() const noexcept { return rateIn; }
    double outputRate() const noexcept { return rateOut; }

    /** Input frames the filter holds before the frame it is centred on (its delay in
        input frames before prime() compensates it). The filter is longer in input frames
        when the rate goes down: its half length is 32 output periods. */
    int primeFrames() const noexcept { return historyFrames; }

    /** For the polyphase converter, the cycle of its phases: every outputCycle() output
        frames consume exactly inputCycle() input frames, so output frame
        j x outputCycle() after a reset sounds at input frame j x inputCycle(). 0 for a
        variable converter, whose phase is continuous. */
    int64_t outputCycle() const noexcept { return cycleOut; }
    int64_t inputCycle() const noexcept { return cycleIn; }

    /** Empties the filter (silence history, phase 0). */
    void reset() noexcept;

    /** Loads the frames that come before the first frame process() will be given, the
        newest last: history[c][0 .. frames-1]; fewer than primeFrames() are padded with
        silence in front, more are cut to the newest primeFrames(). history may be null
        for silence. Call right after reset(). */
    void prime(const float* const* history, int frames) noexcept;

    /** The variable converter's ratio relative to the prepared one (output frames per
        input frame multiplied by the factor; within 0.5 .. 2); changes smoothly over the
        next frames. Ignored by the polyphase converter. */
    void setRatioFactor(double factor) noexcept;

    /** Converts up to inFrames input frames into at most outFrames output frames (both at
        most maxFrames); returns the input frames taken, *produced gets the output frames
        made. Frames taken but not yet heard stay inside the filter: feed the next call
        from the first frame not taken. */
    int process(const float* const* in, int inFrames, float* const* out, int outFrames, int* produced) noexcept;

    /** process() on interleaved buffers of numChannels() channels. */
    int processInterleaved(const float* in, int inFrames, float* out, int outFrames, int* produced = nullptr) noexcept;

    /** Input frames that certainly let process() make outFrames frames from where it is now. */
    int inputFramesFor(int outFrames) const noexcept;

private:
    int run(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept;

    std::unique_ptr<Resampler> fixed;
    std::unique_ptr<VResampler> variableRate;
    bool prepared = false;
    bool identity = false;
    int channels = 0;
    int maxFrames = 0;
    double ratio = 1.0; // output frames per input frame
    double rateIn = 0.0, rateOut = 0.0;
    int64_t cycleOut = 0, cycleIn = 0;
    int historyFrames = 0;
    std::vector<float> interleavedIn, interleavedOut;
};
