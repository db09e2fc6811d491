#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

class LiveMicMonitorSource;

/** One Live Mic status reply of the engine, as the Live Mic page shows it. The
    constructed values are what the page sees without a usable reply; a parsed reply
    fills what it lacks from this instance's own view of the ring (LiveMicStatusReader). */
struct LiveMicStatusData
{
    bool engineConnected = false;
    bool isStreaming = false;
    bool active = false;
    juce::String state { "idle" };
    juce::String stoppedBy;
    juce::String stopReason;
    float currentLevelDb = -100.0f;
    float currentRmsDb = -100.0f;
    int32_t packetsReceived = 0;
    int32_t packetsLost = 0;
    /** A fraction lost / (received + lost), 0..1; shown multiplied by 100. */
    float packetLossPercent = 0.0f;
    int32_t jitterMs = 0;
    int32_t estimatedLatencyMs = 0;
    int32_t ringBufferFillMs = 0;
    int32_t jitterBufferFillMs = 0;
    int32_t sharedMemoryFillMs = 0;
    int32_t pluginBufferFillMs = 0;
    int32_t packetDurationMs = 20;
    int32_t jitterBufferTargetMs = 80;
    int32_t lastPacketAgeMs = 0;
    uint64_t bytesReceived = 0;
    uint64_t framesWritten = 0;
    uint64_t framesRead = 0;
    uint64_t underrunCount = 0;
    uint64_t overrunCount = 0;
    uint64_t lateBufferDropCount = 0;
    uint64_t generation = 0;
    int32_t hostBlockSize = 0;
    int32_t hostSampleRate = 0;
    bool ipcValid = false;
    int32_t ipcVersion = 0;
    int32_t ipcExpectedVersion = 0;
    uint64_t ipcFileSize = 0;
    uint64_t ipcExpectedSize = 0;
    bool pluginReadActive = false;
    uint64_t lastReadAgeMs = 0;
    int32_t sampleRate = 48000;
    int32_t channels = 1;
    juce::String latencyMode { "balanced" };
    juce::String activeRoute { "unknown" };

    bool operator==(const LiveMicStatusData&) const = default;
};

/** Turns the body of GET /api/v1/live/status into a LiveMicStatusData. Keys are read
    one after another in a fixed order; a reply that is not a JSON object, or a key whose
    value is of the wrong kind, ends the reading and leaves that field and all later ones
    at their constructed values. Numbers are converted with saturation; booleans are never
    taken for numbers. Keys the reply lacks take their defaults, some of them from the
    monitor source's mapping of the ring, read at the moment the key is read. */
class LiveMicStatusReader
{
public:
    explicit LiveMicStatusReader(const LiveMicMonitorSource& source);

    LiveMicStatusData read(const juce::String& body, bool engineConnected) const;

private:
    const LiveMicMonitorSource& source;
};
