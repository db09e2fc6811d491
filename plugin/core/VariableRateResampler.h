#pragma once

#include <memory>

class VResampler;

/** A band-limited sample-rate converter whose ratio may change from one call to the next
    without a click: zita-resampler's VResampler (polyphase sinc, 32 taps each side of the
    centre at the lower of the two rates), whose step follows a changed ratio smoothly.

    Frames are interleaved, `channels` samples each. The converter pulls input only as its
    output needs it, so a caller that hands it more input than a block takes keeps the rest
    (`Result::consumed` says how much went in). After prepare() and after reset() it holds
    no history: prime() it with the frames that come before the next one, so that the next
    output frame lines up with the next input frame.

    prepare() allocates (message thread); every other call is real-time safe: no lock, no
    allocation, no system call. */
class VariableRateResampler
{
public:
    /** Half the filter length, in frames at the lower of the two rates. */
    static constexpr int halfLength = 32;

    /** The speed factors setSpeed() accepts: a changed ratio is smoothed, not unbounded. */
    static constexpr double minimumSpeed = 0.9;
    static constexpr double maximumSpeed = 1.05;

    VariableRateResampler();
    ~VariableRateResampler();
    VariableRateResampler(const VariableRateResampler&) = delete;
    VariableRateResampler& operator=(const VariableRateResampler&) = delete;

    /** Sets up for `channels` channels and a nominal ratio of output frames per input
        frame (44100 / 48000 to convert 48 kHz to 44.1 kHz). False when either is out of
        range (ratio 1/16 to 16, 1 to 64 channels); the converter then produces silence. */
    bool prepare(int channels, double outputPerInput);

    bool isPrepared() const noexcept;
    int channels() const noexcept { return channelCount; }
    double nominalRatio() const noexcept { return ratio; }

    /** Forgets all history and the speed; the filter starts from zeros. */
    void reset() noexcept;

    /** Frames of history the filter needs before the next output frame lines up with the
        next input frame (half the filter at the input rate). */
    int primeFrames() const noexcept;

    /** Takes up to primeFrames() frames of history (the last ones of `input`, the frames
        just before the next input) without producing output; null input primes with
        zeros. Call after reset(). */
    void prime(const float* input, int frames) noexcept;

    /** Input frames per nominal input frame: above 1 the input is consumed faster (and
        the output pitched up). Clamped to [minimumSpeed, maximumSpeed]. The converter
        moves to a new speed over about `smoothingFrames` output frames. */
    void setSpeed(double speed) noexcept;
    double speed() const noexcept { return currentSpeed; }
    static constexpr double smoothingFrames = 256.0;

    /** How many input frames a call that is to produce `outputFrames` at `speed` may take:
        an upper bound, so that a caller who hands over this many never runs short. */
    int inputFramesFor(int outputFrames, double speedFactor) const noexcept;

    /** The converter's delay from input to output, in input frames, once primed. */
    double latencyInputFrames() const noexcept;

    struct Result
    {
        int consumed = 0;
        int produced = 0;
    };

    /** Converts until the input runs out or the output is full. Null input feeds zeros;
        null output discards what is produced. */
    Result process(const float* input, int inputFrames, float* output, int outputFrames) noexcept;

private:
    std::unique_ptr<VResampler> converter;
    int channelCount = 0;
    double ratio = 1.0;
    double currentSpeed = 1.0;
    // Input frames the filter still takes in before its first output after a reset: its
    // look-ahead, which a caller must hand over on top of what the output needs.
    int lookAheadOwed = 0;
    bool prepared = false;
};
