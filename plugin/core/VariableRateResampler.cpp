/*
 * Converts interleaved audio at a nominal ratio, varied by a small speed factor while it runs. A
 * successful prepare() has to come first; until then process() reports zero frames both ways.
 * prime() is process() with its output thrown away. reset() sets the look-ahead still owed,
 * process() pays it off with what it consumes, and inputFramesFor() adds the remainder to its
 * bound.
 */
#include "core/VariableRateResampler.h"

#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <cmath>

VariableRateResampler::VariableRateResampler() : converter(std::make_unique<VResampler>()) {}

VariableRateResampler::~VariableRateResampler() = default;

bool VariableRateResampler::prepare(int channels, double outputPerInput)
{
    // Cleared before the checks, so a failed call leaves the object unprepared even if an earlier
    // one succeeded.
    prepared = false;
    channelCount = 0;
    converter->clear();
    if (channels < 1 || channels > 64 || ! std::isfinite(outputPerInput) || outputPerInput < 1.0 / 16.0 || outputPerInput > 16.0)
        return false;
    if (converter->setup(outputPerInput, static_cast<unsigned>(channels), halfLength) != 0)
        return false;
    converter->set_rrfilt(smoothingFrames);
    channelCount = channels;
    ratio = outputPerInput;
    prepared = true;
    reset();
    return true;
}

bool VariableRateResampler::isPrepared() const noexcept
{
    return prepared;
}

void VariableRateResampler::reset() noexcept
{
    currentSpeed = 1.0;
    if (! prepared)
        return;
    converter->reset();
    converter->set_rratio(1.0);
    lookAheadOwed = converter->inpsize();
}

int VariableRateResampler::primeFrames() const noexcept
{
    return prepared ? converter->inpsize() / 2 - 1 : 0;
}

void VariableRateResampler::prime(const float* input, int frames) noexcept
{
    if (! prepared)
        return;
    const int wanted = primeFrames();
    const int taken = std::clamp(frames, 0, wanted);
    // Zeros for the part of the history the caller does not have, then its frames.
    if (taken < wanted)
        process(nullptr, wanted - taken, nullptr, 1 << 20);
    // Uses the end of `input`, the frames nearest to what follows: with 100 frames given and 31
    // wanted, it starts 69 frames in. The output limit of 1 << 20 is far more than so short a
    // history yields, so all of it is taken in.
    if (taken > 0 && input != nullptr)
        process(input + static_cast<size_t>(frames - taken) * static_cast<size_t>(channelCount), taken, nullptr, 1 << 20);
    else if (taken > 0)
        process(nullptr, taken, nullptr, 1 << 20);
}

void VariableRateResampler::setSpeed(double speedFactor) noexcept
{
    if (! std::isfinite(speedFactor))
        speedFactor = 1.0;
    currentSpeed = std::clamp(speedFactor, minimumSpeed, maximumSpeed);
    // The converter's factor scales output per input, the inverse of speed: 1.05 becomes about
    // 0.952.
    if (prepared)
        converter->set_rratio(1.0 / currentSpeed);
}

int VariableRateResampler::inputFramesFor(int outputFrames, double speedFactor) const noexcept
{
    if (outputFrames <= 0)
        return 0;
    const double s = std::clamp(std::isfinite(speedFactor) ? speedFactor : 1.0, minimumSpeed, maximumSpeed);
    // The step moves towards the new speed gradually, from wherever it was: either bound.
    const double fastest = std::max({ s, currentSpeed, 1.0 });
    // For 512 output frames at 44100 / 48000 and speed 1, 557.3 rounds up to 558; with the 3 spare
    // frames that is 561, plus any look-ahead still owed.
    return static_cast<int>(std::ceil(outputFrames * fastest / ratio)) + 3 + lookAheadOwed;
}

double VariableRateResampler::latencyInputFrames() const noexcept
{
    return prepared ? converter->inpdist() : 0.0;
}

VariableRateResampler::Result VariableRateResampler::process(const float* input, int inputFrames, float* output,
                                                             int outputFrames) noexcept
{
    Result result;
    if (! prepared || inputFrames < 0 || outputFrames <= 0)
        return result;
    converter->inp_count = static_cast<unsigned>(inputFrames);
    converter->inp_data = const_cast<float*>(input);
    converter->out_count = static_cast<unsigned>(outputFrames);
    converter->out_data = output;
    converter->process();
    // The converter counts inp_count and out_count down as it works, so what is left is subtracted
    // from what was offered.
    result.consumed = inputFrames - static_cast<int>(converter->inp_count);
    result.produced = outputFrames - static_cast<int>(converter->out_count);
    lookAheadOwed = std::max(0, lookAheadOwed - result.consumed);
    return result;
}
