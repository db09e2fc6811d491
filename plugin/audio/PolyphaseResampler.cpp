/*
 * Converts interleaved float frames between two rates by a fixed ratio. setup() reduces the rates
 * to a fraction, tabulates one complete windowed-sinc filter for each output phase and picks the
 * dot product that suits the processor; until it succeeds, process() does no work. process()
 * spreads the input over one row per channel and runs the current phase's filter over a window of
 * each row. index, needed and phase carry the position from call to call, so a stream can be cut
 * into blocks anywhere.
 */
#include "audio/PolyphaseResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{
constexpr size_t roomFrames = 256; // input frames a row takes before its window moves back

double sinc(double x) noexcept
{
    // Zero would give 0 / 0, so the limit 1 is returned there.
    return std::abs(x) < 1.0e-9 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
}

/** The three-term cosine window over -1 .. 1. */
double window(double x) noexcept
{
    x = std::abs(x);
    if (x >= 1.0)
        return 0.0;
    // The terms add up to 1 at the centre and to 0.384 - 0.5 + 0.116 = 0 at the edge, so the
    // filter ends without a jump.
    return 0.384 + 0.5 * std::cos(std::numbers::pi * x) + 0.116 * std::cos(2.0 * std::numbers::pi * x);
}

/** Output frame of `channels` channels: the sum of kernel[i] x[i] over n samples (a
    multiple of 16) of each channel's row (`stride` apart). Four lanes at a time in four
    chains, in vectors of the compiler's own (SSE on x86-64, NEON on ARM)... */
using Lanes = float __attribute__((vector_size(16)));

void dotFour(const float* kernel, const float* x, size_t stride, size_t channels, size_t n, float* out) noexcept
{
    for (size_t ch = 0; ch < channels; ++ch, x += stride)
    {
        Lanes a {}, b {}, c {}, d {};
        for (size_t i = 0; i < n; i += 16)
        {
            Lanes k0, k1, k2, k3, x0, x1, x2, x3;
            // memcpy loads need no alignment: a window can start at any frame of its row.
            std::memcpy(&k0, kernel + i, sizeof k0);
            std::memcpy(&k1, kernel + i + 4, sizeof k1);
            std::memcpy(&k2, kernel + i + 8, sizeof k2);
            std::memcpy(&k3, kernel + i + 12, sizeof k3);
            std::memcpy(&x0, x + i, sizeof x0);
            std::memcpy(&x1, x + i + 4, sizeof x1);
            std::memcpy(&x2, x + i + 8, sizeof x2);
            std::memcpy(&x3, x + i + 12, sizeof x3);
            a += k0 * x0;
            b += k1 * x1;
            c += k2 * x2;
            d += k3 * x3;
        }
        a = (a + b) + (c + d);
        out[ch] = (a[0] + a[1]) + (a[2] + a[3]);
    }
}

#if defined(__x86_64__)
/** ... and eight lanes at a time with fused multiply-adds where the processor has them. */
__attribute__((target("avx2,fma"))) void dotEight(const float* kernel, const float* x, size_t stride, size_t channels, size_t n,
                                                  float* out) noexcept
{
    for (size_t ch = 0; ch < channels; ++ch, x += stride)
    {
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        for (size_t i = 0; i < n; i += 16)
        {
            a = _mm256_fmadd_ps(_mm256_loadu_ps(kernel + i), _mm256_loadu_ps(x + i), a);
            b = _mm256_fmadd_ps(_mm256_loadu_ps(kernel + i + 8), _mm256_loadu_ps(x + i + 8), b);
        }
        const __m256 s = _mm256_add_ps(a, b);
        __m128 q = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
        q = _mm_add_ps(q, _mm_movehl_ps(q, q));
        q = _mm_add_ss(q, _mm_shuffle_ps(q, q, 1));
        out[ch] = _mm_cvtss_f32(q);
    }
}
#endif

PolyphaseResampler::Kernel chosenKernel() noexcept
{
#if defined(__x86_64__)
    // dotEight is compiled for both extensions, so both must be present.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return dotEight;
#endif
    return dotFour;
}
} // namespace

int PolyphaseResampler::setup(unsigned inputRate, unsigned outputRate, unsigned numChannels, unsigned halfLength, double cutoff)
{
    kernels.clear();
    buffer.clear();
    // Stays 0 if the arguments are refused, which makes reset() and process() return 1.
    phases = 0;
    if (numChannels == 0 || halfLength < 8 || halfLength > 96 || inputRate == 0 || outputRate == 0
        || 16ull * outputRate < inputRate || 16ull * inputRate < outputRate)
        return 1;
    // 44100 to 48000 has g = 300, hence 160 phases and a step of 147.
    const unsigned g = std::gcd(inputRate, outputRate);
    if (outputRate / g > 1000)
        return 1;
    phases = outputRate / g;
    step = inputRate / g;
    channels = numChannels;
    // Going down, the filter's length and cut-off count in periods of the output rate.
    double length = halfLength, fr = cutoff;
    if (outputRate < inputRate)
    {
        // 96000 to 44100 with halfLength 32: 32 / 0.459375 rounds up to 70 input frames, then to
        // half = 72.
        const double r = static_cast<double>(outputRate) / inputRate;
        fr *= r;
        length = std::ceil(halfLength / r);
    }
    // A multiple of 8 here makes span a multiple of 16, which the dot products' loops rely on.
    half = (static_cast<size_t>(length) + 7) / 8 * 8;
    span = 2 * half;
    // The added term is the largest advance one output frame can cause, rounded up.
    room = roomFrames + (step + phases - 1) / phases;
    // Phase p lies p / phases of an input period after the frame at half - 1 of its window.
    kernels.resize(phases * span);
    for (size_t p = 0; p < phases; ++p)
    {
        const double offset = static_cast<double>(p) / static_cast<double>(phases);
        for (size_t i = 0; i < span; ++i)
        {
            const double d = static_cast<double>(i) - static_cast<double>(half - 1) - offset;
            // The factor fr keeps the passband gain near 1 whatever the cut-off.
            kernels[p * span + i] = static_cast<float>(fr * sinc(fr * d) * window(d / static_cast<double>(half)));
        }
    }
    buffer.assign(static_cast<size_t>(channels) * (span + room), 0.0f);
    kernel = chosenKernel();
    return reset();
}

int PolyphaseResampler::reset() noexcept
{
    // The caller's counts and pointers are cleared too, so they must be set after a reset.
    inp_count = out_count = 0;
    inp_data = out_data = nullptr;
    if (phases == 0)
        return 1;
    index = 0;
    // The whole window is read anew before the next output, so old samples in buffer need no
    // clearing.
    needed = span;
    phase = 0;
    return 0;
}

double PolyphaseResampler::inpdist() const noexcept
{
    if (phases == 0)
        return 0.0;
    // Gives 1 - half after a reset and half + 1 with a full window at phase 0. The casts come
    // first because the unsigned difference could wrap.
    return static_cast<double>(half + 1) - static_cast<double>(needed) - static_cast<double>(phase) / static_cast<double>(phases);
}

int PolyphaseResampler::process() noexcept
{
    if (phases == 0)
        return 1;
    const size_t row = span + room;
    while (out_count > 0)
    {
        for (; needed > 0 && inp_count > 0; --needed, --inp_count)
        {
            // The first unfilled slot of the window; needed frames are missing at its end.
            const size_t at = index + span - needed;
            for (size_t c = 0; c < channels; ++c)
                buffer[c * row + at] = inp_data != nullptr ? inp_data[c] : 0.0f;
            if (inp_data != nullptr)
                inp_data += channels;
        }
        // Input ran out: needed keeps the shortfall and the next call resumes here.
        if (needed > 0)
            break;
        if (out_data != nullptr)
        {
            kernel(kernels.data() + phase * span, buffer.data() + index, row, channels, span, out_data);
            out_data += channels;
        }
        --out_count;
        // With step 147 and 160 phases, phase 0 goes to 147 and reuses the window; then 294
        // advances one frame and leaves 134.
        phase += step;
        if (phase >= phases)
        {
            const size_t advance = phase / phases;
            phase -= advance * phases;
            index += advance;
            needed = advance;
            if (index >= room)
            {
                // The window's frames read so far move to the front of each row.
                for (size_t c = 0; c < channels; ++c)
                {
                    float* r = buffer.data() + c * row;
                    // The ranges overlap when the filter is longer than index, hence memmove.
                    std::memmove(r, r + index, (span - needed) * sizeof(float));
                }
                index = 0;
            }
        }
    }
    return 0;
}
