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
    prepared = false;
    identity = false;
    fixed.reset();
    variableRate.reset();
    cycleOut = cycleIn = 0;
    historyFrames = 0;
    rateIn = rateOut = 0.0;
    if (numChannels < 1 || frames < 1 || ! std::isfinite(inputRate) || ! std::isfinite(outputRate) || inputRate <= 0.0
        || outputRate <= 0.0)
        return false;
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
    if (! variable && integral)
    {
        const auto in = static_cast<unsigned>(inputRate);
        const auto out = static_cast<unsigned>(outputRate);
        auto r = std::make_unique<Resampler>();
        if (r->setup(in, out, static_cast<unsigned>(channels), halfLength) == 0)
        {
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
        variableRate = std::move(r);
    }
    historyFrames = (fixed != nullptr ? fixed->inpsize() : variableRate->inpsize()) / 2 - 1;
    if (historyFrames * channels > static_cast<int>(interleavedIn.size()))
        interleavedIn.resize(static_cast<size_t>(historyFrames * channels));
    prepared = true;
    reset();
    return true;
}

void RateConverter::reset() noexcept
{
    if (fixed != nullptr)
        fixed->reset();
    if (variableRate != nullptr)
    {
        variableRate->reset();
        variableRate->set_rratio(1.0);
    }
}

void RateConverter::prime(const float* const* history, int frames) noexcept
{
    if (! prepared || identity)
        return;
    const int wanted = primeFrames();
    frames = std::clamp(frames, 0, wanted);
    const int silence = wanted - frames;
    // The filter takes a whole filter length of input before it makes a frame: fewer than
    // that go in here, so nothing comes out (zita counts its output room even without a
    // buffer, and reads nothing without room).
    auto feed = [this](const float* data, int count) {
        if (fixed != nullptr)
        {
            fixed->inp_count = static_cast<unsigned>(count);
            fixed->inp_data = const_cast<float*>(data);
            fixed->out_count = 1u << 20;
            fixed->out_data = nullptr;
            fixed->process();
        }
        else
        {
            variableRate->inp_count = static_cast<unsigned>(count);
            variableRate->inp_data = const_cast<float*>(data);
            variableRate->out_count = 1u << 20;
            variableRate->out_data = nullptr;
            variableRate->process();
        }
    };
    if (silence > 0)
        feed(nullptr, silence); // a null input is silence to zita
    if (frames > 0 && history != nullptr)
    {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
                interleavedIn[static_cast<size_t>(i * channels + c)] = history[c][i];
        feed(interleavedIn.data(), frames);
    }
    else if (frames > 0)
        feed(nullptr, frames);
}

void RateConverter::setRatioFactor(double factor) noexcept
{
    if (variableRate != nullptr && std::isfinite(factor))
        variableRate->set_rratio(std::clamp(factor, 0.5, 2.0));
}

int RateConverter::run(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept
{
    int made = 0, taken = 0;
    if (fixed != nullptr)
    {
        fixed->inp_count = static_cast<unsigned>(inFrames);
        fixed->inp_data = const_cast<float*>(in);
        fixed->out_count = static_cast<unsigned>(outFrames);
        fixed->out_data = out;
        fixed->process();
        taken = inFrames - static_cast<int>(fixed->inp_count);
        made = outFrames - static_cast<int>(fixed->out_count);
    }
    else if (variableRate != nullptr)
    {
        variableRate->inp_count = static_cast<unsigned>(inFrames);
        variableRate->inp_data = const_cast<float*>(in);
        variableRate->out_count = static_cast<unsigned>(outFrames);
        variableRate->out_data = out;
        variableRate->process();
        taken = inFrames - static_cast<int>(variableRate->inp_count);
        made = outFrames - static_cast<int>(variableRate->out_count);
    }
    if (produced != nullptr)
        *produced = made;
    return taken;
}

int RateConverter::processInterleaved(const float* in, int inFrames, float* out, int outFrames, int* produced) noexcept
{
    if (produced != nullptr)
        *produced = 0;
    if (! prepared)
        return 0;
    inFrames = std::clamp(inFrames, 0, maxFrames);
    outFrames = std::clamp(outFrames, 0, maxFrames);
    if (identity)
    {
        const int n = std::min(inFrames, outFrames);
        std::copy(in, in + static_cast<size_t>(n) * static_cast<size_t>(channels), out);
        if (produced != nullptr)
            *produced = n;
        return n;
    }
    return run(in, inFrames, out, outFrames, produced);
}

int RateConverter::process(const float* const* in, int inFrames, float* const* out, int outFrames, int* produced) noexcept
{
    if (produced != nullptr)
        *produced = 0;
    if (! prepared)
        return 0;
    inFrames = std::clamp(inFrames, 0, maxFrames);
    outFrames = std::clamp(outFrames, 0, maxFrames);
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

int RateConverter::inputFramesFor(int outFrames) const noexcept
{
    if (identity)
        return outFrames;
    // The variable converter may run up to twice as fast as prepared.
    const double perOutput = (variableRate != nullptr ? 2.0 : 1.0) / ratio;
    return static_cast<int>(std::ceil(perOutput * outFrames)) + 2;
}
