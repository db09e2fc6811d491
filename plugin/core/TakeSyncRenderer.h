#pragma once

#include "core/TakeLibrary.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

/** Plays the loaded take in time with the host's timeline from prefetched blocks.

    This is the renderer's outer interface: the switch, the hand-over of a take, the
    published description of the take and the prefetch slots that the audio thread
    reads. The prefetch thread that opens takes and fills the slots is not part of it
    yet, so nothing is ever published and take sync plays nothing. */
class TakeSyncRenderer
{
public:
    static constexpr int numSlots = 16;
    static constexpr int blockFrames = 4096;
    static constexpr int slotFrames = blockFrames + 1;

    enum class SlotState : int32_t
    {
        Free = 0,
        Ready = 1,
        Reading = 2,
        Filling = 3
    };

    struct Slot
    {
        std::atomic<SlotState> state { SlotState::Free };
        int64_t startFrame = 0;
        uint64_t generation = 0;
        float samples[2][slotFrames];
    };

    /** The loaded take as the audio thread sees it; never changes once published. */
    struct Info
    {
        double sampleRate = 0.0;
        int64_t lengthInSamples = 0;
        uint64_t generation = 0;
        std::vector<TakeSyncAnchor> anchors;
    };

    TakeSyncRenderer();
    ~TakeSyncRenderer();

    TakeSyncRenderer(const TakeSyncRenderer&) = delete;
    TakeSyncRenderer& operator=(const TakeSyncRenderer&) = delete;

    /** Hands over the take to play and the host time at which it was loaded (message thread). */
    void setTake(const Take& take, double anchorHostSeconds);

    std::atomic<bool> enabled { false };
    std::array<Slot, numSlots> slots;
    std::atomic<Info*> current { nullptr };
    std::atomic<int64_t> position { -1 };

private:
    std::recursive_mutex lock;
    Take pendingTake;
    bool pendingLoad = false;
    double pendingAnchorHostSeconds = 0.0;
};
