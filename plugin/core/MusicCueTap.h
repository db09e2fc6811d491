#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

namespace CueIPC
{
struct SharedData;
}

/** Publishes the block's input audio and the host timeline into this instance's
    cue block, which the engine's music-cue sender reads.

    This is the tap's outer interface: the switches the Remote Session page sets, the
    published block and the feed state that only the audio thread touches. The
    thread that creates, maps and refreshes the cue block file is not part of it yet,
    so no block is ever published and the audio thread writes no cue. */
class MusicCueTap
{
public:
    /** Builds the tap for the ring's folder; the block file is "Cue-" plus a fresh id there. */
    explicit MusicCueTap(const juce::File& folder);
    ~MusicCueTap();

    MusicCueTap(const MusicCueTap&) = delete;
    MusicCueTap& operator=(const MusicCueTap&) = delete;

    /** The block file; named by the tap's thread when it creates the file (none until then). */
    juce::File cueFile;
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
    juce::File folder;
};
