#include "audio/RateConverter.h"

#include "audio/PolyphaseResampler.h"
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

namespace
{
/** One process() call of either zita converter (they share these fields); returns the
    input frames taken, `made` gets the output frames. */
template <typename Zita>
int callZita(Zita& z, const float* in, int inFrames, float* out, int outFrames, int& made) noexcept
{
    z.inp_count = static_cast<unsigned>(inFrames);
    z.inp_data = const_cast<float*>(in);
    z.out_count = static_cast<unsigned>(outFrames);
    z.out_data = out;
    z.process();
    made = outFrames - static_cast<int>(z.out_count);
    return inFrames - static_cast<int>(z.inp_count);
}

/** A rate that a caller computed stands for the whole number it lies within rounding of
    (48000 / (48000 / 44100.0) is 44099.99999999999): taken as a fraction it would lose the
    polyphase filter, and the steered converter its oversampler. */
double wholeIfRounded(double rate) noexcept
{
    const double whole = std::round(rate);
    return std::abs(rate - whole) <= 1.0e-9 * whole ? whole : rate;
}

/** A zita filter: half length in periods of the lower of its two rates, cut-off re the
    lower rate's Nyquist frequency. */
struct StageFilter
{
    unsigned halfLength;
    double cutoff;
};

/** The filter of the steered converter's stage after the oversampler, from twice
    inputRate to outputRate. The raised input holds the input's band and, above it, only
    what the oversampler left of its images (below -110 dB), up to 1.5 times the input
    rate where the images of the band itself begin. An output that holds the whole band
    needs no steep filter there: cut at 0.625 of the input rate (30 kHz from 48 kHz), with
    steeredStageTaps taps either side of its centre at the raised rate. An output below the
    input's rate cuts the band at its own Nyquist frequency, its aliases left above 0.4536
    of its rate (20 kHz at 44.1 kHz): 28 periods of the output rate, half what zita's own
    cut-off (1 - 2.6 / length) takes for the same band. */
StageFilter afterOversampler(double inputRate, double outputRate) noexcept
{
    if (outputRate < inputRate)
        return { 28, 1.0 };
    const double raised = RateConverter::oversampling * inputRate;
    const double lower = std::min(raised, outputRate);
    // zita counts the length in periods of the lower rate: taps at the raised rate times
    // the stage's ratio when the rate goes down.
    const auto length = static_cast<unsigned>(std::ceil(RateConverter::steeredStageTaps * lower / raised - 1.0e-9));
    return { std::max(8u, length), 0.625 * inputRate / (lower / 2.0) };
}
} // namespace

RateConverter::RateConverter() = default;
RateConverter::~RateConverter() = default;

bool RateConverter::prepare(int numChannels, double inputRate, double outputRate, int frames, bool variable)
{
    prepared = false;
    identity = false;
    steered = false;
    fixed.reset();
    variableRate.reset();
    oversampler.reset();
    between.clear();
    betweenStart = betweenCount = 0;
    firstLookAheadOwed = 0;
    primeSilence = 0;
    cycleOut = cycleIn = 0;
    historyFrames = innerHistoryFrames = 0;
    lookAheadOwed = 0;
    lifted = false;
    lift.clear();
    liftMade.clear();
    liftFrames = 0;
    liftCount = liftNext = 0;
    liftHalfPlayed = false;
    liftDrop = liftExtension = liftExtensionMade = 0;
    currentSpeed = 1.0;
    rateIn = rateOut = 0.0;
    if (numChannels < 1 || numChannels > maximumChannels || frames < 1 || ! std::isfinite(inputRate)
        || ! std::isfinite(outputRate) || inputRate <= 0.0 || outputRate <= 0.0)
        return false;
    inputRate = wholeIfRounded(inputRate);
    outputRate = wholeIfRounded(outputRate);
    ratio = outputRate / inputRate;
    rateIn = inputRate;
    rateOut = outputRate;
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
    const bool integral = inputRate == std::floor(inputRate) && outputRate == std::floor(outputRate)
                          && inputRate <= 1.0e6 && outputRate <= 1.0e6;
    // Four times the input's rate and more: the converters below make half the output's
    // rate, which the halfband filter raises twice.
    lifted = integral && ratio >= liftedFrom && std::fmod(outputRate, 2.0) == 0.0;
    const double innerRate = lifted ? outputRate / 2.0 : outputRate;
    ratio = innerRate / inputRate;
    const auto in = static_cast<unsigned>(inputRate);
    const auto out = static_cast<unsigned>(innerRate);
    if (! variable && integral)
    {
        auto r = std::make_unique<PolyphaseResampler>();
        if (r->setup(in, out, static_cast<unsigned>(channels), halfLength) == 0)
        {
            const unsigned g = std::gcd(in, out);
            cycleOut = (lifted ? 2 : 1) * out / g;
            cycleIn = in / g;
            fixed = std::move(r);
        }
    }
    if (variable && integral && inputRate * oversampling <= 1.0e6)
    {
        // The steered converter interpolates between its filter's phases; ahead of it, the
        // input is raised to twice its rate by the exact polyphase filter, which brings
        // that interpolation's error down by the square of the rate (about 12 dB).
        auto o = std::make_unique<PolyphaseResampler>();
        // Its filter is as flat to 20 kHz as the interpolating stage's at 44.1 kHz input or
        // below, where the Nyquist frequency comes closer to 20 kHz.
        const unsigned length = inputRate >= 48000.0 ? oversamplerHalfLength : halfLength;
        if (o->setup(in, in * oversampling, static_cast<unsigned>(channels), length) == 0)
            oversampler = std::move(o);
    }
    if (fixed == nullptr)
    {
        auto r = std::make_unique<VResampler>();
        const StageFilter stage = afterOversampler(inputRate, innerRate);
        const bool made = oversampler != nullptr
                              ? r->setup(ratio / oversampling, static_cast<unsigned>(channels), stage.halfLength, stage.cutoff) == 0
                              : r->setup(ratio, static_cast<unsigned>(channels), halfLength) == 0;
        if (! made)
            return false;
        if (variable)
            r->set_rrfilt(smoothingFrames);
        variableRate = std::move(r);
    }
    steered = variable;
    if (oversampler != nullptr)
    {
        // The history: the oversampler's own (its first output is centred on it), then the
        // input whose raised frames fill the second stage's history up to frame 0. That
        // history is made even with a frame of silence, so that it spans whole input
        // frames.
        const int stageHistory = secondStageSize() / 2 - 1;
        primeSilence = stageHistory % oversampling;
        historyFrames = oversampler->inpsize() / 2 - 1 + (stageHistory - primeSilence) / oversampling;
        const size_t betweenFrames = static_cast<size_t>(oversampling) * static_cast<size_t>(std::max(frames, historyFrames))
                                     + static_cast<size_t>(oversampling * oversampler->inpsize()) + 64;
        between.assign(betweenFrames * static_cast<size_t>(channels), 0.0f);
    }
    else
        historyFrames = secondStageSize() / 2 - 1;
    innerHistoryFrames = historyFrames;
    if (lifted)
    {
        // The halfband filter's history, liftTaps - 1 frames before frame 0, comes from the
        // converter before it started that much earlier: by a whole number of its cycles,
        // so that it starts on a whole input frame at the phase a run from the start has
        // there.
        const unsigned g = std::gcd(in, out);
        const int cycleMade = static_cast<int>(out / g), cycleTaken = static_cast<int>(in / g);
        const int cycles = (liftTaps - 1 + cycleMade - 1) / cycleMade;
        liftExtensionMade = cycles * cycleMade;
        liftExtension = cycles * cycleTaken;
        historyFrames += liftExtension;
        liftFrames = static_cast<size_t>(frames) / 2 + 4 * static_cast<size_t>(liftTaps) + 64;
        lift.assign(liftFrames * static_cast<size_t>(channels), 0.0f);
        liftMade.assign(liftFrames * static_cast<size_t>(channels), 0.0f);
        // Kaiser-windowed sinc, the odd phase only (the even one is the frame itself), its
        // sum made exactly one: flat within 1e-6 dB to 1/7 of the output rate, images from
        // 5/14 of it on below -137 dB.
        const double width = 2.0 * liftTaps, beta = 15.0;
        std::array<double, liftTaps> k {};
        double sum = 0.0;
        for (size_t j = 0; j < k.size(); ++j)
        {
            const double t = 2.0 * static_cast<double>(j) + 1.0;
            const double x = std::numbers::pi * t / 2.0;
            const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - (t / width) * (t / width))) / std::cyl_bessel_i(0.0, beta);
            k[j] = std::sin(x) / x * window;
            sum += 2.0 * k[j];
        }
        // Both sides in one row, over the frames n - (liftTaps - 1) .. n + liftTaps.
        for (size_t j = 0; j < k.size(); ++j)
            liftKernel[k.size() - 1 - j] = liftKernel[k.size() + j] = static_cast<float>(k[j] / sum);
    }
    if (historyFrames * channels > static_cast<int>(interleavedIn.size()))
        interleavedIn.resize(static_cast<size_t>(historyFrames * channels));
    prepared = true;
    reset();
    return true;
}

void RateConverter::reset() noexcept
{
    currentSpeed = rampedSpeed = 1.0;
    if (fixed != nullptr)
    {
        fixed->reset();
        lookAheadOwed = fixed->inpsize();
    }
    if (variableRate != nullptr)
    {
        variableRate->reset();
        variableRate->set_rratio(1.0);
        lookAheadOwed = variableRate->inpsize();
    }
    if (oversampler != nullptr)
    {
        oversampler->reset();
        firstLookAheadOwed = oversampler->inpsize();
        betweenStart = betweenCount = 0;
    }
    if (lifted)
    {
        // The halfband filter's history silent, frame 0 next.
        std::fill(lift.begin(), lift.end(), 0.0f);
        liftCount = liftNext = static_cast<size_t>(liftTaps - 1);
        liftHalfPlayed = false;
        liftDrop = 0;
    }
}

void RateConverter::feedHistory(const float* interleaved, int frames) noexcept
{
    if (! lifted)
        return feedInner(interleaved, frames);
    // The converter before the halfband filter starts liftExtension frames early: primed
    // with the history before those, it then takes them in, and of the frames it makes
    // from them (and from the first call's input, which its look-ahead waits for) the last
    // liftTaps - 1 are the halfband filter's history.
    const int taken = std::clamp(frames, 0, primeFrames());
    const auto ch = static_cast<size_t>(channels);
    liftCount = 0;
    liftNext = static_cast<size_t>(liftTaps - 1);
    liftHalfPlayed = false;
    liftDrop = liftExtensionMade - (liftTaps - 1);
    const int early = std::max(0, taken - liftExtension);
    feedInner(interleaved, early);
    const int silent = std::max(0, liftExtension - taken);
    fillLift(nullptr, silent, liftExtensionMade);
    fillLift(interleaved != nullptr ? interleaved + static_cast<size_t>(early) * ch : nullptr, taken - early, liftExtensionMade);
}

void RateConverter::feedInner(const float* interleaved, int frames) noexcept
{
    // The filter takes a whole filter length of input before it makes a frame: fewer than
    // that go in here, so nothing comes out (zita counts its output room even without a
    // buffer, and reads nothing without room).
    const int wanted = innerHistoryFrames;
    const int taken = std::clamp(frames, 0, wanted);
    if (oversampler != nullptr)
    {
        // Both stages start empty: the interpolating stage takes its silence, the
        // oversampler the whole history, whose raised frames wait for the first call.
        int made = 0;
        if (primeSilence > 0)
            lookAheadOwed = std::max(0, lookAheadOwed - secondStage(nullptr, primeSilence, nullptr, 1 << 20, made));
        raise(nullptr, wanted - taken);
        raise(interleaved, taken);
        return;
    }
    if (taken < wanted)
        runInner(nullptr, wanted - taken, nullptr, 1 << 20, nullptr); // a null input is silence to zita
    if (taken > 0)
        runInner(interleaved, taken, nullptr, 1 << 20, nullptr);
}

void RateConverter::prime(const float* const* history, int frames) noexcept
{
    if (! prepared || identity)
        return;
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
    const int taken = std::clamp(frames, 0, primeFrames());
    feedHistory(history == nullptr ? nullptr : history + static_cast<size_t>(frames - taken) * static_cast<size_t>(channels),
                taken);
}

void RateConverter::setSpeed(double speedFactor) noexcept
{
    if (! std::isfinite(speedFactor))
        speedFactor = 1.0;
    currentSpeed = std::clamp(speedFactor, minimumSpeed, maximumSpeed);
    // The oversampled converter moves to the new speed over its next call.
    if (steered && variableRate != nullptr && oversampler == nullptr)
        variableRate->set_rratio(1.0 / currentSpeed);
}


int RateConverter::secondStageSize() const noexcept
{
    return fixed != nullptr ? fixed->inpsize() : variableRate->inpsize();
}

int RateConverter::secondStage(const float* in, int inFrames, float* out, int outFrames, int& made) noexcept
{
    return fixed != nullptr ? callZita(*fixed, in, inFrames, out, outFrames, made)
                            : callZita(*variableRate, in, inFrames, out, outFrames, made);
}

int RateConverter::raise(const float* in, int inFrames) noexcept
{
    // What is left of the raised frames moves to the front, then the oversampler adds as
    // many as the room behind them holds.
    if (betweenStart > 0)
    {
        const auto ch = static_cast<size_t>(channels);
        std::copy(between.begin() + static_cast<std::ptrdiff_t>(betweenStart * ch),
                  between.begin() + static_cast<std::ptrdiff_t>((betweenStart + betweenCount) * ch), between.begin());
        betweenStart = 0;
    }
    const int room = static_cast<int>(between.size() / static_cast<size_t>(channels) - betweenCount);
    const int fits = std::min(inFrames, std::max(0, room / oversampling - 1));
    int made = 0;
    const int taken = callZita(*oversampler, in, fits, between.data() + betweenCount * static_cast<size_t>(channels), room, made);
    betweenCount += static_cast<size_t>(made);
    firstLookAheadOwed = std::max(0, firstLookAheadOwed - taken);
    return taken;
}

int RateConverter::raisedFramesFor(int outFrames, double speedFactor) const noexcept
{
    // The step moves towards the new speed gradually, from wherever it was: either bound.
    const double fastest = std::max({ speedFactor, currentSpeed, rampedSpeed, 1.0 });
    const double stageRatio = ratio / oversampling;
    return static_cast<int>(std::ceil(outFrames * fastest / stageRatio)) + 3 + lookAheadOwed;
}

int RateConverter::inputForRaised(int raisedFrames) const noexcept
{
    const int missing = std::max(0, raisedFrames - static_cast<int>(betweenCount));
    return (missing + oversampling - 1) / oversampling + 2 + firstLookAheadOwed;
}

int RateConverter::runOversampled(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept
{
    const auto ch = static_cast<size_t>(channels);
    // The speed moves from where the last call left it to the one set now in steps of
    // rampFrames output frames: a speed changed once a block in one step would bend the
    // pitch at the block's rate, images beside every tone that grow with how fast the
    // speed moves.
    const double from = rampedSpeed, to = currentSpeed;
    int taken = 0, made = 0;
    while (made < outFrames)
    {
        if (betweenCount == 0)
        {
            if (taken >= inFrames)
                break;
            // Only the input the rest of the output needs: what is not taken stays the caller's.
            const int chunk = std::min(inFrames - taken, inputForRaised(raisedFramesFor(outFrames - made, currentSpeed)));
            const int t = raise(in != nullptr ? in + static_cast<size_t>(taken) * ch : nullptr, chunk);
            taken += t;
            if (betweenCount == 0 && t == 0)
                break;
            continue;
        }
        const int end = std::min(outFrames, (made / rampFrames + 1) * rampFrames);
        if (from != to && variableRate != nullptr)
            variableRate->set_rratio(1.0 / (from + (to - from) * (0.5 * (made + end)) / outFrames));
        int m = 0;
        const int t = secondStage(between.data() + betweenStart * ch, static_cast<int>(betweenCount),
                                  out != nullptr ? out + static_cast<size_t>(made) * ch : nullptr, end - made, m);
        betweenStart += static_cast<size_t>(t);
        betweenCount -= static_cast<size_t>(t);
        lookAheadOwed = std::max(0, lookAheadOwed - t);
        made += m;
    }
    if (outFrames > 0)
        rampedSpeed = from + (to - from) * made / outFrames;
    if (from != to && variableRate != nullptr)
        variableRate->set_rratio(1.0 / rampedSpeed);
    if (produced != nullptr)
        *produced = made;
    return taken;
}

int RateConverter::run(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept
{
    return lifted ? runLifted(in, inFrames, out, outFrames, produced) : runInner(in, inFrames, out, outFrames, produced);
}

int RateConverter::fillLift(const float* in, int inFrames, int wanted) noexcept
{
    const auto ch = static_cast<size_t>(channels);
    int taken = 0;
    while (wanted > 0)
    {
        const int room = static_cast<int>(liftFrames - liftCount);
        if (room <= 0)
            break;
        int made = 0;
        const int t = runInner(in != nullptr ? in + static_cast<size_t>(taken) * ch : nullptr, inFrames - taken, liftMade.data(),
                               std::min(room, wanted + liftDrop), &made);
        taken += t;
        // The extension's first frames come before the history the filter keeps; the rest
        // go to the channels' rows.
        const int dropped = std::min(liftDrop, made);
        for (size_t c = 0; c < ch; ++c)
        {
            float* row = lift.data() + c * liftFrames + liftCount;
            for (int i = dropped; i < made; ++i)
                row[i - dropped] = liftMade[static_cast<size_t>(i) * ch + c];
        }
        liftDrop -= dropped;
        liftCount += static_cast<size_t>(made - dropped);
        wanted -= made - dropped;
        if (made == 0 && t == 0)
            break;
    }
    return taken;
}

namespace
{
/** The halfband filter's odd phase at one frame: the kernel's 2 x taps over the frames
    from `x` on, four at a time. */
using Four = float __attribute__((vector_size(16)));

template <size_t Taps>
float halfway(const float* kernel, const float* x) noexcept
{
    static_assert(Taps % 4 == 0);
    Four sum {}, k, v;
    for (size_t i = 0; i < Taps; i += 4)
    {
        std::memcpy(&k, kernel + i, sizeof k);
        std::memcpy(&v, x + i, sizeof v);
        sum += k * v;
    }
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}
} // namespace

int RateConverter::runLifted(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept
{
    // Output frame 2n is frame n of the converter before; frame 2n + 1, half way to the
    // next, the halfband filter's odd phase over the liftTaps frames either side.
    const auto ch = static_cast<size_t>(channels);
    const auto taps = static_cast<size_t>(liftTaps);
    int taken = 0, made = 0;
    while (made < outFrames)
    {
        // The output frames the frames held make, with the filter's look-ahead.
        const int ready = liftCount > liftNext + taps ? 2 * static_cast<int>(liftCount - liftNext - taps) - (liftHalfPlayed ? 1 : 0) : 0;
        if (ready > 0)
        {
            const int n = std::min(ready, outFrames - made);
            if (out != nullptr)
                for (size_t c = 0; c < ch; ++c)
                {
                    const float* row = lift.data() + c * liftFrames;
                    float* y = out + static_cast<size_t>(made) * ch + c;
                    size_t at = liftNext;
                    bool half = liftHalfPlayed;
                    for (int i = 0; i < n; ++i, y += ch)
                    {
                        if (! half)
                            *y = row[at];
                        else
                            *y = halfway<2 * liftTaps>(liftKernel.data(), row + at - (taps - 1));
                        at += half ? 1 : 0;
                        half = ! half;
                    }
                }
            const int step = n + (liftHalfPlayed ? 1 : 0);
            liftNext += static_cast<size_t>(step / 2);
            liftHalfPlayed = (step % 2) != 0;
            made += n;
            continue;
        }
        // The frames behind the filter's history go; then the converter before makes what
        // the rest of the call needs, with the filter's look-ahead.
        const size_t gone = liftNext - (taps - 1);
        if (gone > 0)
        {
            for (size_t c = 0; c < ch; ++c)
            {
                float* row = lift.data() + c * liftFrames;
                std::copy(row + gone, row + liftCount, row);
            }
            liftCount -= gone;
            liftNext -= gone;
        }
        const int frames = (outFrames - made + (liftHalfPlayed ? 1 : 0) + 1) / 2;
        const int wanted = frames + liftTaps - (static_cast<int>(liftCount) - static_cast<int>(liftNext));
        const int t = fillLift(in != nullptr ? in + static_cast<size_t>(taken) * ch : nullptr, inFrames - taken, wanted);
        taken += t;
        if (liftCount <= liftNext + taps)
            break;
    }
    if (produced != nullptr)
        *produced = made;
    return taken;
}

int RateConverter::runInner(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept
{
    if (oversampler != nullptr)
        return runOversampled(in, inFrames, out, outFrames, produced);
    int made = 0, taken = 0;
    if (fixed != nullptr)
        taken = callZita(*fixed, in, inFrames, out, outFrames, made);
    else if (variableRate != nullptr)
        taken = callZita(*variableRate, in, inFrames, out, outFrames, made);
    lookAheadOwed = std::max(0, lookAheadOwed - taken);
    if (produced != nullptr)
        *produced = made;
    return taken;
}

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
    if (! lifted)
        return innerInputFramesFor(outFrames, speedFactor);
    if (outFrames <= 0)
        return 0;
    // The frames the halfband filter still needs, with its look-ahead, and those the
    // converter before still drops.
    const int frames = (outFrames + (liftHalfPlayed ? 1 : 0) + 1) / 2;
    const int wanted = std::max(0, frames + liftTaps - (static_cast<int>(liftCount) - static_cast<int>(liftNext))) + liftDrop;
    return wanted == 0 ? 0 : innerInputFramesFor(wanted, speedFactor);
}

int RateConverter::innerInputFramesFor(int outFrames, double speedFactor) const noexcept
{
    if (! steered)
    {
        // The fixed ratio; the interpolating converter a fixed pair falls back on is given
        // room for twice its rate.
        const double perOutput = (variableRate != nullptr ? 2.0 : 1.0) / ratio;
        return static_cast<int>(std::ceil(perOutput * outFrames)) + 2;
    }
    if (outFrames <= 0)
        return 0;
    const double s = std::clamp(std::isfinite(speedFactor) ? speedFactor : 1.0, minimumSpeed, maximumSpeed);
    if (oversampler != nullptr)
        return inputForRaised(raisedFramesFor(outFrames, s));
    // The step moves towards the new speed gradually, from wherever it was: either bound.
    const double fastest = std::max({ s, currentSpeed, 1.0 });
    return static_cast<int>(std::ceil(outFrames * fastest / ratio)) + 3 + lookAheadOwed;
}

double RateConverter::latencyInputFrames() const noexcept
{
    if (! lifted)
        return innerLatencyInputFrames();
    // The frames the halfband filter holds that are still to play, less those the converter
    // before is still to drop.
    const double waiting = 2.0 * (static_cast<double>(liftCount) - static_cast<double>(liftNext)) - (liftHalfPlayed ? 1.0 : 0.0);
    return innerLatencyInputFrames() + (waiting - 2.0 * liftDrop) * rateIn / rateOut;
}

double RateConverter::innerLatencyInputFrames() const noexcept
{
    if (oversampler != nullptr)
        return oversampler->inpdist()
               + (static_cast<double>(betweenCount) + (fixed != nullptr ? fixed->inpdist() : variableRate->inpdist())) / oversampling;
    if (fixed != nullptr)
        return fixed->inpdist();
    return variableRate != nullptr ? variableRate->inpdist() : 0.0;
}
