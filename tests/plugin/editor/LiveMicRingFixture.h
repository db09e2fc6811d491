#pragma once

#include "livemic/LiveMicMonitorSource.h"
#include "LiveMicIPC.h"

#include <juce_core/juce_core.h>

#include <cstring>
#include <memory>

namespace qvtest
{
/** A QVLM ring header in memory, valid (magic, version 3, 48000 Hz), that a test
    publishes as a monitor source's mapped header, with local values a status reply
    falls back on. */
struct LiveMicRing
{
    LiveMicRing()
    {
        std::memcpy(data->magic, LiveMicIPC::kMagic, 4);
        data->version = LiveMicIPC::kVersion;
        data->sampleRate = LiveMicIPC::kSampleRate;
        data->channels = 1;
        data->capacityFrames = LiveMicIPC::kCapacityFrames;
        data->pluginBufferFillMs = 35;
        data->latencyTrimCount = 4;
        data->hostBlockSize = 256;
        data->hostSampleRate = 44100;
    }

    void setRoute(const char* route)
    {
        std::memset(data->activeRoute, 0, sizeof(data->activeRoute));
        std::strncpy(data->activeRoute, route, sizeof(data->activeRoute) - 1);
    }

    void publishIn(LiveMicMonitorSource& source, bool mapped) const
    {
        source.header.store(mapped ? data.get() : nullptr, std::memory_order_release);
    }

    std::unique_ptr<LiveMicIPC::SharedData> data = std::make_unique<LiveMicIPC::SharedData>();
};

/** A monitor source of its own whose ring file does not exist (so its own mapping
    thread never maps anything), with the in-memory ring published on request. */
struct LiveMicRingFixture
{
    LiveMicRingFixture()
    {
        folder.createDirectory();
        source = std::make_unique<LiveMicMonitorSource>(folder.getChildFile("LiveMicRingBuffer"));
    }

    ~LiveMicRingFixture()
    {
        ring.publishIn(*source, false);
        source.reset();
        folder.deleteRecursively();
    }

    void map(bool mapped) { ring.publishIn(*source, mapped); }

    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("livemic-ring", "");
    LiveMicRing ring;
    std::unique_ptr<LiveMicMonitorSource> source;
};
} // namespace qvtest
