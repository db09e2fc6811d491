/*
 * Sets up a loaded plug-in against a playing timeline for tests, and takes it down again.
 */
#include "TimelinePlugin.h"

#include "PluginHost.h"

#include <gtest/gtest.h>

namespace qvtest
{
juce::Optional<juce::AudioPlayHead::PositionInfo> PlayingTimeline::getPosition() const
{
    PositionInfo info;
    info.setIsPlaying(true);
    // Nothing here advances the position; it is whatever the test last stored in samples.
    info.setTimeInSamples(samples);
    return info;
}

TimelinePlugin::TimelinePlugin(const juce::String& bundlePath, double sampleRate, int blockSize, const juce::String& settingsXml,
                               bool markRealtime)
{
    juce::String error;
    plugin = loadPlugin(bundlePath, sampleRate, blockSize, error);
    if (plugin == nullptr)
    {
        ADD_FAILURE() << error;
        return;
    }
    plugin->setPlayHead(&timeline);
    if (markRealtime)
        plugin->setNonRealtime(false);
    plugin->prepareToPlay(sampleRate, blockSize);
    setComponentState(*plugin, wrapSettings(settingsXml));
}

TimelinePlugin::~TimelinePlugin()
{
    if (plugin == nullptr)
        return;
    plugin->releaseResources();
    // The timeline is declared after the plugin and so destroyed before it; without this the
    // plugin would briefly hold a dangling play head.
    plugin->setPlayHead(nullptr);
}
} // namespace qvtest
