#pragma once

#include <cstddef>
#include <vector>

/** A fixed-ratio polyphase resampler between two whole rates, for RateConverter: the
    calling convention, history and delay of zita-resampler's Resampler (which it
    replaces), the work done for each output frame a plain dot product of the phase's whole
    filter with the input it lies over, channel by channel, four samples at a time (eight,
    with fused multiply-adds, on a processor with AVX2 and FMA).

    The filter: a sinc cut at `cutoff` of the lower rate's Nyquist frequency, under a
    three-term cosine window (0.384, 0.5, 0.116) over halfLength periods of the lower rate
    either side; zita's own filter, so that its measured figures (flatness, images) hold.
    The length is rounded up to a multiple of eight input frames either side.

    Calling: set inp_count / inp_data (null: silence) and out_count / out_data (null:
    discard), call process(); it takes input only as the output needs it and leaves the
    counts at what it did not take or make. A reset resampler takes inpsize() input frames
    before it makes its first output frame, which lies at input frame inpsize() / 2 - 1.

    setup() allocates; reset() and process() neither allocate nor lock. */
class PolyphaseResampler
{
public:
    /** 0 on success (zita's convention). Fails for a ratio beyond 16, more than 1000 output
        phases, a half length outside 8 .. 96 or no channels. */
    int setup(unsigned inputRate, unsigned outputRate, unsigned channels, unsigned halfLength, double cutoff);
    int setup(unsigned inputRate, unsigned outputRate, unsigned channels, unsigned halfLength)
    {
        return setup(inputRate, outputRate, channels, halfLength, 1.0 - 2.6 / halfLength);
    }

    int reset() noexcept;
    int process() noexcept;

    /** Input frames the filter spans. */
    int inpsize() const noexcept { return static_cast<int>(2 * half); }
    /** Input frames from the last one taken to the centre of the next output frame. */
    double inpdist() const noexcept;

    /** One output frame: the filter over each channel's row (stride apart), n taps. */
    using Kernel = void (*)(const float* kernel, const float* rows, size_t stride, size_t channels, size_t n, float* out) noexcept;

    unsigned inp_count = 0;
    unsigned out_count = 0;
    float* inp_data = nullptr;
    float* out_data = nullptr;

private:
    Kernel kernel = nullptr;
    std::vector<float> kernels; // phases x (2 * half), each the whole filter
    std::vector<float> buffer;  // per channel: span + room frames
    size_t half = 0, span = 0, room = 0, phases = 0, step = 0;
    unsigned channels = 0;
    size_t index = 0;    // first frame of the window in each channel's row
    size_t needed = 0;   // frames still to read before the next output frame
    size_t phase = 0;
};
