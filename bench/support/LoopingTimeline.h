#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>

namespace qvbench
{
/** A playing host timeline that loops over a short span inside the take, so take sync
    stays inside its prefetched blocks. The caller advances `played` by each block. */
struct LoopingTimeline : juce::AudioPlayHead
{
    static constexpr int64_t start = 48000;
    static constexpr int64_t span = 16384;
    int64_t played = 0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setTimeInSamples(start + played % span);
        return info;
    }
};
} // namespace qvbench
