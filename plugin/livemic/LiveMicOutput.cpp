/*
 * Writes a mono block into the host's channels with a gain that moves in ramps, or lets the last
 * sample die away when there is nothing to play. Blocks join without a step because the last
 * sample written and the unfinished part of the gain ramp are carried from one call to the next.
 * prepare() sets the ramp length that later gain moves divide by, so it comes before them.
 */
#include "livemic/LiveMicOutput.h"

#include "audio/FiniteSamples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
float levelDb(float value) noexcept
{
    // Zero and NaN both fail the comparison and give the floor of -100 dB; 0.5 gives about -6 dB.
    return value > 0.0f ? std::max(20.0f * std::log10(value), -100.0f) : -100.0f;
}
} // namespace

void LiveMicOutput::prepare(double sampleRate) noexcept
{
    // 48000 Hz gives 2400 samples. An unusable rate gives 0, which makes gain moves immediate, and
    // the cap keeps the cast within int.
    rampLength = std::isfinite(sampleRate) && sampleRate > 0.0 ? static_cast<int>(std::min(std::floor(sampleRate * 0.05), 1.0e6)) : 0;
    currentGain = targetGain;
    rampRemaining = 0;
}

void LiveMicOutput::resetMeters() noexcept
{
    peakDb.store(-100.0f, std::memory_order_relaxed);
    rmsDb.store(-100.0f, std::memory_order_relaxed);
}

void LiveMicOutput::clear(const juce::AudioSourceChannelInfo& info) noexcept
{
    info.clearActiveBufferRegion();
    lastBlockSilent = true;
}

float LiveMicOutput::wantedGain() noexcept
{
    float g = gainFactor();
    if (safe.load(std::memory_order_acquire))
        g = std::min(g, 1.0f);
    if (muted.load(std::memory_order_acquire))
        g = 0.0f;
    return g;
}

void LiveMicOutput::moveGainTowards(float g) noexcept
{
    // An unchanged target must not restart the ramp, or asking for the same gain every block would
    // keep it from arriving.
    if (g == targetGain)
        return;
    if (rampLength <= 0)
    {
        currentGain = targetGain = g;
        rampRemaining = 0;
        return;
    }
    targetGain = g;
    rampRemaining = rampLength;
    // The step starts from the gain reached so far, so a change in mid-ramp does not jump: 0.25 to
    // 1.0 over 2400 samples is 0.0003125 a sample.
    rampStep = (g - currentGain) / static_cast<float>(rampLength);
}

void LiveMicOutput::startFromSilence() noexcept
{
    lastOutput = 0.0f;
    // The target is zeroed too, so that the next non-zero gain counts as a change and ramps up.
    targetGain = currentGain = 0.0f;
    rampRemaining = 0;
}

void LiveMicOutput::fadeIn() noexcept
{
    currentGain = 0.0f;
    rampRemaining = targetGain != 0.0f ? rampLength : 0;
    rampStep = rampRemaining > 0 ? targetGain / static_cast<float>(rampRemaining) : 0.0f;
}

void LiveMicOutput::fadeToSilence(const juce::AudioSourceChannelInfo& info) noexcept
{
    const int n = info.numSamples;
    // After a zero sample nothing is written here, so the silence relies on the buffer having been
    // cleared before.
    lastBlockSilent = n <= 0 || lastOutput == 0.0f;
    if (! lastBlockSilent)
    {
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
        {
            float* out = info.buffer->getWritePointer(c, info.startSample);
            // Counting from k + 1 makes the final sample exactly zero: 0.8 over four samples gives
            // 0.6, 0.4, 0.2, 0.
            for (int k = 0; k < n; ++k)
                out[k] = lastOutput * (1.0f - static_cast<float>(k + 1) / static_cast<float>(n));
        }
    }
    lastOutput = 0.0f;

    // The gain ramp keeps running through a block without audio: with 2400 samples left, a block
    // of 512 leaves 1888.
    if (rampRemaining > n)
    {
        currentGain += rampStep * static_cast<float>(n);
        rampRemaining -= n;
    }
    else
    {
        currentGain = targetGain;
        rampRemaining = 0;
    }

    lowerMeters();
}

void LiveMicOutput::play(const juce::AudioSourceChannelInfo& info, const float* samples) noexcept
{
    const int n = info.numSamples;
    for (int i = 0; i < scopeSize; ++i)
    {
        // Spreads the points over the block: 512 samples give every fourth one, 64 give each
        // twice. Needs n of at least 1.
        const int index = std::min(static_cast<int>(static_cast<int64_t>(i) * n / scopeSize), n - 1);
        scope[i].store(samples[static_cast<size_t>(index)], std::memory_order_relaxed);
    }

    // Gain, written to every channel; meters before the gain.
    const int channels = info.buffer->getNumChannels();
    float* first = info.buffer->getWritePointer(0, info.startSample);
    float peak = 0.0f;
    double sum = 0.0;
    bool silent = true;
    for (int k = 0; k < n; ++k)
    {
        const float s = samples[static_cast<size_t>(k)];
        float gain = targetGain;
        if (rampRemaining > 0)
        {
            --rampRemaining;
            // The last step lands on the target itself, so rounding in the added steps does not
            // remain.
            if (rampRemaining == 0)
                currentGain = targetGain;
            else
                currentGain += rampStep;
            gain = currentGain;
        }
        const float y = FiniteSamples::clampToUnit(s * gain);
        // Kept after gain and clamp, so fadeToSilence() starts from the level the host was given.
        lastOutput = y;
        first[k] = y;
        silent = silent && y == 0.0f;
        peak = std::max(peak, std::abs(s));
        sum += static_cast<double>(s) * static_cast<double>(s);
    }

    lastBlockSilent = silent;
    for (int c = 1; c < channels; ++c)
        juce::FloatVectorOperations::copy(info.buffer->getWritePointer(c, info.startSample), first, n);
    setMeters(levelDb(peak), levelDb(static_cast<float>(std::sqrt(sum / n))));
}

void LiveMicOutput::hold() noexcept
{
    lastOutput = 0.0f;
    lastBlockSilent = true;
    // The gain starts again from zero: the first real-time block fades in.
    currentGain = targetGain = 0.0f;
    rampRemaining = 0;
    lowerMeters();
}

float LiveMicOutput::gainFactor() noexcept
{
    const float db = gainDb.raw();
    // Compares bits because NaN never equals itself: the default factor stays until another figure
    // is stored.
    if (std::memcmp(&db, &derivedForDb, sizeof db) != 0)
    {
        derivedLinear = LiveMicGain::linearFor(db);
        derivedForDb = db;
    }
    return derivedLinear;
}

void LiveMicOutput::setMeters(float peak, float rms) noexcept
{
    peakDb.store(peak, std::memory_order_relaxed);
    rmsDb.store(rms, std::memory_order_relaxed);
}

void LiveMicOutput::lowerMeters() noexcept
{
    // Falls 6 dB a call, so -10 becomes -16 and -97 stops at -100.
    setMeters(std::max(peakDb.load(std::memory_order_relaxed) - 6.0f, -100.0f),
              std::max(rmsDb.load(std::memory_order_relaxed) - 6.0f, -100.0f));
}
