#pragma once

// An audio reader of constant samples whose every read first runs a hook: a gate that
// holds the reading thread until the test opens it, or a sleep standing in for a slow
// disk. For the preview transport's read-ahead thread in tests and benchmarks.

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <functional>

class StandInReader : public juce::AudioFormatReader
{
public:
    StandInReader(double rate, unsigned int channels, juce::int64 frames, float sampleValue)
        : juce::AudioFormatReader(nullptr, "stand-in"), value(sampleValue)
    {
        sampleRate = rate;
        numChannels = channels;
        lengthInSamples = frames;
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }

    /** Runs before every read, on the reading thread. */
    std::function<void()> beforeRead;
    std::atomic<int> readsStarted { 0 };
    std::atomic<int> readsFinished { 0 };

    bool readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                     int numSamples) override
    {
        readsStarted.fetch_add(1);
        if (beforeRead)
            beforeRead();
        for (int c = 0; c < numDestChannels; ++c)
        {
            if (destChannels[c] == nullptr)
                continue;
            auto* out = reinterpret_cast<float*>(destChannels[c]) + startOffsetInDestBuffer;
            for (int i = 0; i < numSamples; ++i)
                out[i] = startSampleInFile + i < lengthInSamples ? value : 0.0f;
        }
        readsFinished.fetch_add(1);
        return true;
    }

private:
    const float value;
};
