#pragma once

#include "SharedFileMapping.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace CueIPC
{
struct SharedData;
}

/** Publishes the block's input audio and the host timeline into this instance's cue
    block, which the engine's music-cue sender reads.

    The tap's thread creates the block file "Cue-" + 32 hexadecimal digits in the ring's
    private folder, initialises and maps it, publishes it to the audio thread and then
    copies the gain, the enable stamp and the on switch into the block every 20 ms. The
    file stays locked (an advisory lock) while the tap lives, so that a later tap can tell
    a block left behind by a process that died from one still in use, and remove it.
    The audio thread's feed (feed()) fills the block's slots. */
class MusicCueTap : private juce::Thread
{
public:
    /** Milliseconds since 1970 UTC, read when the cue is switched on (replaceable in tests). */
    using WallClock = std::function<int64_t()>;

    /** The system's wall clock (gettimeofday). */
    static int64_t systemWallClockMs();

    /** Builds the tap for the ring's folder and starts its thread. */
    explicit MusicCueTap(const juce::File& folder, WallClock wallClock = systemWallClockMs);
    ~MusicCueTap() override;

    MusicCueTap(const MusicCueTap&) = delete;
    MusicCueTap& operator=(const MusicCueTap&) = delete;

    /** Switches the cue on or off; switching on takes a new enable stamp, the wall clock's
        time (message thread). */
    void setEnabled(bool on);

    /** Sets the linear gain for a slider value in dB (held to -60 .. +6; 0 at or below -100). */
    void setGainDb(float db);

    /** Audio thread: writes the block's input (as it is before anything is added) and the
        host timeline into the cue slots, when the cue is on, a block is mapped, the rate is
        within 8 .. 192 kHz and the buffer has a channel. */
    void feed(const juce::AudioBuffer<float>& buffer, const juce::Optional<juce::AudioPlayHead::PositionInfo>& position,
              double sampleRate) noexcept;

    /** True once the thread has tried to create the block, whether or not it could. */
    bool blockAttempted() const noexcept { return attempted.load(std::memory_order_acquire); }

    /** True when a file named like a cue block ("Cue-" + 32 lower-case hexadecimal digits). */
    static bool isBlockFileName(const juce::String& name);

    static constexpr int refreshMs = 20;
    static constexpr int lockRetryMs = 2;

    /** The block file, named at construction. */
    const juce::File cueFile;
    std::atomic<CueIPC::SharedData*> block { nullptr };
    std::atomic<bool> enabled { false };
    std::atomic<float> gain { 1.0f };
    std::atomic<int64_t> enableStampMs { 0 };

    // Audio thread only.
    int64_t lastSongSamples = -1;
    bool lastIsPlaying = false;
    uint64_t generation = 1;
    int64_t lastEnableStamp = 0;
    double lastSampleRate = 0.0;

private:
    void run() override;
    bool createBlock();
    void removeAbandonedBlocks(const std::string& folder) const;

    const WallClock wallClock;
    SharedFileMapping mapping;
    int lockFd = -1; // the block's descriptor, holding its advisory lock
    std::atomic<bool> attempted { false };
};
