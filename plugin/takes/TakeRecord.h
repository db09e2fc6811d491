#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

/** One timeline anchor of a take: the take frame that sounds at a host time. */
struct TakeSyncAnchor
{
    int64_t takeFrame = 0;
    double hostSeconds = 0.0;
    double sampleRate = 0.0;
    int64_t extra = 0;
    bool usable = false;
};

/** The plug-in's record of one stored take; copied by value. An empty takeId means no take. */
struct Take
{
    juce::String takeId;
    juce::String title;
    juce::File audioFile;
    juce::File sidecarFile;
    int32_t sampleRate = 0;
    int32_t bitDepth = 0;
    int32_t channels = 0;
    int64_t durationMs = 0;
    int64_t sizeBytes = 0;
    juce::String sha256;
    int64_t createdAtMs = 0;
    int64_t sidecarModifiedMs = 0;
    juce::String transferMethod;
    juce::String singerName;
    std::vector<TakeSyncAnchor> anchors;
    int64_t sidecarMtimeKey = 0;
    bool audioMissing = false;
    bool loadFailed = false;
};
