#pragma once

#include "livemic/LiveMicGain.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <limits>

/** [audio thread] only: the Live Mic monitor's output, the only part of the monitor that
    writes into the host's buffer. prepare() and resetMeters() come before blocks run
    (prepareToPlay). No allocation, no lock. The settings it reads and the meters it publishes
    are atomics: gainDb, muted and safe are written by the host's state thread and by the
    editor on the message thread; scope, peakDb and rmsDb are read (and the meters reset) by
    the editor, relaxed, since a stale value only affects the display.

    It holds the gain the output plays at and its 50 ms moves, the fade to silence when a
    block has nothing to play, the scope and the meters. */
class LiveMicOutput
{
public:
    static constexpr int scopeSize = 128;

    /** The gain ramps' length for the host's rate; a move under way is finished. */
    void prepare(double sampleRate) noexcept;

    /** The meters at their floor. */
    void resetMeters() noexcept;

    /** Clears the host's block: silent until something is played into it. */
    void clear(const juce::AudioSourceChannelInfo& info) noexcept;

    /** The gain the settings ask for: the stored gain, within unity while safe, 0 muted. */
    float wantedGain() noexcept;

    /** Starts a move to `gain` over the ramp's length (at once without one). */
    void moveGainTowards(float gain) noexcept;

    /** The reader starts afresh: nothing was played, the gain starts from zero. */
    void startFromSilence() noexcept;

    /** The first block after priming: the gain rises from zero to where it was going. */
    void fadeIn() noexcept;

    /** Nothing to play: the last sample played ramps to zero over the block and the meters
        fall. */
    void fadeToSilence(const juce::AudioSourceChannelInfo& info) noexcept;

    /** Plays the block's samples (info.numSamples of them) into every channel with the
        gain, clamped to full scale; the scope and the meters take them before the gain. */
    void play(const juce::AudioSourceChannelInfo& info, const float* samples) noexcept;

    /** An offline block: nothing is played, the gain starts again from zero, the meters fall. */
    void hold() noexcept;

    /** True when the last block was all zeros. */
    bool renderedSilence() const noexcept { return lastBlockSilent; }

    // Written by the host's state thread and by the editor on the message thread.
    LiveMicGain gainDb;
    std::atomic<bool> muted { false };
    std::atomic<bool> safe { true };

    // Written by the audio thread, read (and the meters reset) by the editor.
    std::atomic<float> scope[scopeSize] = {};
    std::atomic<float> peakDb { -100.0f };
    std::atomic<float> rmsDb { -100.0f };

private:
    float gainFactor() noexcept;
    void setMeters(float peak, float rms) noexcept;
    void lowerMeters() noexcept;

    float lastOutput = 0.0f;
    float currentGain = 0.0f;
    float targetGain = 0.0f;
    int rampRemaining = 0;
    float rampStep = 0.0f;
    int rampLength = 2400;
    bool lastBlockSilent = true;
    // The stored gain figure the applied factor was last derived from (NaN: never stored).
    float derivedForDb = std::numeric_limits<float>::quiet_NaN();
    float derivedLinear = LiveMicGain::defaultLinear;
};
