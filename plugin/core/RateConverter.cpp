/*
 * Converts audio between two sample rates by driving one of two zita-resampler engines, or by
 * plain copying when the rates match and no variable speed is asked for. prepare() picks the
 * engine and sizes the scratch buffers, and the later calls branch on that choice. After reset(),
 * a prime call loads the filter's history; the process calls then push input through run(), which
 * reports how much was taken and made. Planar calls go through interleaved scratch, because zita
 * works on interleaved frames. The lookAheadOwed count links priming and processing to the input
 * estimate in inputFramesFor().
 */
#include "core/RateConverter.h"

#include <zita-resampler/resampler.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cmath>
#include <numeric>

RateConverter::RateConverter() = default;
RateConverter::~RateConverter() = default;

bool RateConverter::prepare(int numChannels, double inputRate, double outputRate, int frames, bool variable)
{
    // The old state goes before the arguments are checked, so a refused prepare() leaves prepared
    // false and the process calls then return 0 frames, even if an earlier setup had worked.
    prepared = false;
    identity = false;
    steered = false;
    fixed.reset();
    variableRate.reset();
    cycleOut = cycleIn = 0;
    historyFrames = 0;
    lookAheadOwed = 0;
    currentSpeed = 1.0;
    rateIn = rateOut = 0.0;
    if (numChannels < 1 || numChannels > maximumChannels || frames < 1 || ! std::isfinite(inputRate)
        || ! std::isfinite(outputRate) || inputRate <= 0.0 || outputRate <= 0.0)
        return false;
    ratio = outputRate / inputRate;
    rateIn = inputRate;
    rateOut = outputRate;
    // Both ends are accepted: 48000 to 3000 is exactly 1/16 and passes.
    if (ratio < 1.0 / 16.0 || ratio > 16.0)
        return false;
    channels = numChannels;
    maxFrames = frames;
    interleavedIn.assign(static_cast<size_t>(channels) * static_cast<size_t>(frames), 0.0f);
    interleavedOut.assign(static_cast<size_t>(channels) * static_cast<size_t>(frames), 0.0f);

    if (inputRate == outputRate && ! variable)
    {
        identity = prepared = true;
        cycleOut = cycleIn = 1;
        return true;
    }
    // The upper bound keeps the casts to unsigned below exact. A rate with a fraction, such as
    // 44100.5, goes to the interpolating engine instead.
    const bool integral = inputRate == std::floor(inputRate) && outputRate == std::floor(outputRate)
                          && inputRate <= 1.0e6 && outputRate <= 1.0e6;
    if (! variable && integral)
    {
        const auto in = static_cast<unsigned>(inputRate);
        const auto out = static_cast<unsigned>(outputRate);
        auto r = std::make_unique<Resampler>();
        // A refused setup is not an error here: fixed stays null and the block below builds the
        // interpolating engine for the same pair.
        if (r->setup(in, out, static_cast<unsigned>(channels), halfLength) == 0)
        {
            // For 44100 to 48000, g is 300, so 160 output frames match 147 input frames.
            const unsigned g = std::gcd(in, out);
            cycleOut = out / g;
            cycleIn = in / g;
            fixed = std::move(r);
        }
    }
    if (fixed == nullptr)
    {
        auto r = std::make_unique<VResampler>();
        if (r->setup(ratio, static_cast<unsigned>(channels), halfLength) != 0)
            return false;
        // Smoothing is set just for a steered converter; a fixed pair that fell back to this
        // engine keeps a constant ratio.
        if (variable)
            r->set_rrfilt(smoothingFrames);
        variableRate = std::move(r);
    }
    steered = variable;
    // One less than half the filter length: an inpsize() of 64 gives 31 frames of history.
    historyFrames = (fixed != nullptr ? fixed->inpsize() : variableRate->inpsize()) / 2 - 1;
    // prime() interleaves its history into this buffer, and the history can be longer than a
    // block. With 16-frame stereo blocks and 31 frames of history, 62 samples are needed where 32
    // were allotted. Growing it here keeps prime() within bounds without allocating.
    if (historyFrames * channels > static_cast<int>(interleavedIn.size()))
        interleavedIn.resize(static_cast<size_t>(historyFrames * channels));
    prepared = true;
    reset();
    return true;
}

void RateConverter::reset() noexcept
{
    currentSpeed = 1.0;
    if (fixed != nullptr)
    {
        fixed->reset();
        // A whole filter length is owed before the first output frame; run() counts it down as
        // input is taken, priming included.
        lookAheadOwed = fixed->inpsize();
    }
    if (variableRate != nullptr)
    {
        variableRate->reset();
        // Puts the engine back in step with currentSpeed, so a speed set before reset() is lost
        // and must be set again.
        variableRate->set_rratio(1.0);
        lookAheadOwed = variableRate->inpsize();
    }
}

void RateConverter::feedHistory(const float* interleaved, int frames) noexcept
{
    // The filter takes a whole filter length of input before it makes a frame: fewer than
    // that go in here, so nothing comes out (zita counts its output room even without a
    // buffer, and reads nothing without room).
    const int wanted = primeFrames();
    const int taken = std::clamp(frames, 0, wanted);
    // Silence goes in ahead of the real frames so that the newest one ends up next to the first
    // frame of process(). With 31 wanted and 10 given, 21 silent frames come first.
    if (taken < wanted)
        run(nullptr, wanted - taken, nullptr, 1 << 20, nullptr); // a null input is silence to zita
    if (taken > 0)
        run(interleaved, taken, nullptr, 1 << 20, nullptr);
}

void RateConverter::prime(const float* const* history, int frames) noexcept
{
    if (! prepared || identity)
        return;
    // Surplus history is dropped from its old end: with 100 frames given and 31 wanted, copying
    // starts at frame 69.
    const int taken = std::clamp(frames, 0, primeFrames());
    if (history == nullptr)
        return feedHistory(nullptr, taken);
    // The newest frames, interleaved for zita.
    const int first = frames - taken;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < taken; ++i)
            interleavedIn[static_cast<size_t>(i * channels + c)] = history[c][first + i];
    feedHistory(interleavedIn.data(), taken);
}

void RateConverter::primeInterleaved(const float* history, int frames) noexcept
{
    if (! prepared || identity)
        return;
    // The data is already interleaved, so the surplus is skipped by moving the pointer and no
    // scratch copy is needed.
    const int taken = std::clamp(frames, 0, primeFrames());
    feedHistory(history == nullptr ? nullptr : history + static_cast<size_t>(frames - taken) * static_cast<size_t>(channels),
                taken);
}

void RateConverter::setSpeed(double speedFactor) noexcept
{
    if (! std::isfinite(speedFactor))
        speedFactor = 1.0;
    currentSpeed = std::clamp(speedFactor, minimumSpeed, maximumSpeed);
    // Speed counts input consumed, while zita's relative ratio counts output made, hence the
    // inverse: a speed of 1.25 becomes a ratio of 0.8.
    if (steered && variableRate != nullptr)
        variableRate->set_rratio(1.0 / currentSpeed);
}

namespace
{
/** One process() call of either zita converter (they share these fields); returns the
    input frames taken, `made` gets the output frames. */
template <typename Zita>
int callZita(Zita& z, const float* in, int inFrames, float* out, int outFrames, int& made) noexcept
{
    // zita counts both fields down as it works, so afterwards they hold what is left: 480 frames
    // offered with 32 remaining means 448 were taken.
    z.inp_count = static_cast<unsigned>(inFrames);
    z.inp_data = const_cast<float*>(in);
    z.out_count = static_cast<unsigned>(outFrames);
    z.out_data = out;
    z.process();
    made = outFrames - static_cast<int>(z.out_count);
    return inFrames - static_cast<int>(z.inp_count);
}
} // namespace

int RateConverter::run(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept
{
    int made = 0, taken = 0;
    if (fixed != nullptr)
        taken = callZita(*fixed, in, inFrames, out, outFrames, made);
    else if (variableRate != nullptr)
        taken = callZita(*variableRate, in, inFrames, out, outFrames, made);
    // After 31 priming frames into a 64-frame filter, 33 are still owed; once the filter is full
    // this stays at 0.
    lookAheadOwed = std::max(0, lookAheadOwed - taken);
    if (produced != nullptr)
        *produced = made;
    return taken;
}

// Common entry check of both process calls. It zeroes *produced before it can refuse, so the
// caller reads a defined count, and it clamps both frame counts to maxFrames, which the scratch
// buffers are sized for.
bool RateConverter::admit(int& inFrames, int& outFrames, int* produced) const noexcept
{
    if (produced != nullptr)
        *produced = 0;
    if (! prepared)
        return false;
    inFrames = std::clamp(inFrames, 0, maxFrames);
    outFrames = std::clamp(outFrames, 0, maxFrames);
    return true;
}

int RateConverter::processInterleaved(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept
{
    if (! admit(inFrames, outFrames, produced))
        return 0;
    if (identity)
    {
        // Input and output advance together here, so the shorter side sets both counts. A null
        // input writes silence; a null output just counts frames.
        const int n = std::min(inFrames, outFrames);
        const auto samples = static_cast<size_t>(n) * static_cast<size_t>(channels);
        if (out != nullptr && in != nullptr)
            std::copy(in, in + samples, out);
        else if (out != nullptr)
            std::fill(out, out + samples, 0.0f);
        if (produced != nullptr)
            *produced = n;
        return n;
    }
    if (outFrames == 0)
        return 0;
    return run(in, inFrames, out, outFrames, produced);
}

// Unlike processInterleaved(), this reads through the channel pointers directly, so in and out
// must be valid arrays. Frame i of channel c sits at i * channels + c in scratch: for stereo,
// frame 3 of channel 1 is sample 7.
int RateConverter::process(const float* const* in, int inFrames, float* const* out, int outFrames, int* produced) noexcept
{
    if (! admit(inFrames, outFrames, produced))
        return 0;
    if (identity)
    {
        const int n = std::min(inFrames, outFrames);
        for (int c = 0; c < channels; ++c)
            std::copy(in[c], in[c] + n, out[c]);
        if (produced != nullptr)
            *produced = n;
        return n;
    }
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < inFrames; ++i)
            interleavedIn[static_cast<size_t>(i * channels + c)] = in[c][i];
    int made = 0;
    const int taken = run(interleavedIn.data(), inFrames, interleavedOut.data(), outFrames, &made);
    // Copies just the frames made; the rest of the caller's output keeps its old content.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < made; ++i)
            out[c][i] = interleavedOut[static_cast<size_t>(i * channels + c)];
    if (produced != nullptr)
        *produced = made;
    return taken;
}

int RateConverter::inputFramesFor(int outFrames, double speedFactor) const noexcept
{
    if (identity)
        return outFrames;
    if (! steered)
    {
        // The fixed ratio; the interpolating converter a fixed pair falls back on is given
        // room for twice its rate.
        const double perOutput = (variableRate != nullptr ? 2.0 : 1.0) / ratio;
        // For 44100 to 48000 and 512 output frames, 470.4 rounds up to 471, plus 2 gives 473; with
        // the fallback engine it is 941 plus 2.
        return static_cast<int>(std::ceil(perOutput * outFrames)) + 2;
    }
    if (outFrames <= 0)
        return 0;
    const double s = std::clamp(std::isfinite(speedFactor) ? speedFactor : 1.0, minimumSpeed, maximumSpeed);
    // The step moves towards the new speed gradually, from wherever it was: either bound.
    const double fastest = std::max({ s, currentSpeed, 1.0 });
    // A slower request does not lower the estimate at once, since the engine may still be running
    // faster. At ratio 1 and speed 1, 480 output frames with 33 owed need 480 + 3 + 33 = 516.
    return static_cast<int>(std::ceil(outFrames * fastest / ratio)) + 3 + lookAheadOwed;
}

// Gives 0 when there is no engine, as for identity or after a failed prepare().
double RateConverter::latencyInputFrames() const noexcept
{
    if (fixed != nullptr)
        return fixed->inpdist();
    return variableRate != nullptr ? variableRate->inpdist() : 0.0;
}
