#pragma once

// One instance of the bundle in our host, prepared along a host timeline that is playing,
// with a settings state restored: what the tests that play takes through the bundle share.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>

namespace qvtest
{
/** A playing host timeline, at `samples`. */
struct PlayingTimeline : juce::AudioPlayHead
{
    int64_t samples = 0;

    juce::Optional<PositionInfo> getPosition() const override;
};

/** Loads the bundle (a test failure, and a null plugin, when it does not load), gives it the
    timeline, prepares it and restores the settings XML as its state; released and detached
    from the timeline when destroyed. With markRealtime the instance is told it runs in real
    time before it is prepared. */
struct TimelinePlugin
{
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    PlayingTimeline timeline;

    TimelinePlugin(const juce::String& bundlePath, double sampleRate, int blockSize, const juce::String& settingsXml,
                   bool markRealtime = false);
    ~TimelinePlugin();

    TimelinePlugin(const TimelinePlugin&) = delete;
    TimelinePlugin& operator=(const TimelinePlugin&) = delete;
};
} // namespace qvtest
