#pragma once

#include "playback/PrefetchSlot.h"

#include <algorithm>
#include <cstdint>

/** Copies frames [from, from + count) of a take's two channels out of prefetched blocks
    of blockFrames frames (each slot holds the block that starts at its startFrame) into
    left and right. Frames before 0 or at and after length are silence, and so are those
    of blocks that find(frame) has no slot for; returns how many frames were missing so.
    find is asked once per block touched (audio thread: no lock, no allocation). */
template <int BlockFrames, typename Find>
int copyPrefetched(Find&& find, int64_t from, int count, int64_t length, float* left, float* right) noexcept
{
    int missing = 0;
    int i = 0;
    while (i < count)
    {
        const int64_t frame = from + i;
        if (frame < 0 || frame >= length)
        {
            const int64_t silentUntil = frame < 0 ? std::min<int64_t>(0, from + count) : from + count;
            const int run = static_cast<int>(std::max<int64_t>(1, silentUntil - frame));
            std::fill(left + i, left + i + run, 0.0f);
            std::fill(right + i, right + i + run, 0.0f);
            i += run;
            continue;
        }
        const int64_t blockEnd = frame - frame % BlockFrames + BlockFrames;
        const int run = static_cast<int>(std::min<int64_t>({ static_cast<int64_t>(count - i), blockEnd - frame, length - frame }));
        if (const auto* slot = find(frame))
        {
            const auto k = static_cast<size_t>(frame - slot->startFrame);
            std::copy(slot->samples[0] + k, slot->samples[0] + k + static_cast<size_t>(run), left + i);
            std::copy(slot->samples[1] + k, slot->samples[1] + k + static_cast<size_t>(run), right + i);
        }
        else
        {
            std::fill(left + i, left + i + run, 0.0f);
            std::fill(right + i, right + i + run, 0.0f);
            missing += run;
        }
        i += run;
    }
    return missing;
}
