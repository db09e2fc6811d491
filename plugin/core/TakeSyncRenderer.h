#pragma once

#include "core/ThreadEpoch.h"
#include "core/PrefetchSlot.h"
#include "core/TakeRecord.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

/** Plays the loaded take in time with the host's timeline from prefetched blocks.

    The prefetch thread "QuorvinTakeSync" opens each handed-over take, publishes its
    description (Info) through an atomic pointer and reads 4096-frame blocks ahead of
    the play position into 16 slots; the audio thread claims Ready slots and never
    waits. A replaced Info is deleted only once the audio thread has left the block in
    which it may still have been using it (the renderer's audio-thread epoch). */
class TakeSyncRenderer : private juce::Thread
{
public:
    static constexpr int numSlots = 16;
    static constexpr int blockFrames = 4096;
    static constexpr int slotFrames = blockFrames + 1;
    static constexpr int windowBlocks = 8;
    /** Samples of a take are held to this magnitude when read: interpolating between two
        such values, and adding them up, stays finite. */
    static constexpr float sampleLimit = 1.0e18f;

    using SlotState = PrefetchSlotState;
    using Slot = PrefetchSlot<slotFrames>;

    /** The loaded take as the audio thread sees it; never changes once published. */
    struct Info
    {
        double sampleRate = 0.0;
        int64_t lengthInSamples = 0;
        uint64_t generation = 0;
        std::vector<TakeSyncAnchor> anchors;
    };

    /** The audio thread's hold on at most one slot across the frames of a block. */
    class Cursor
    {
    public:
        Cursor(TakeSyncRenderer& owner, const Info& info) : renderer(owner), current(info) {}
        ~Cursor() { release(); }
        Cursor(const Cursor&) = delete;
        Cursor& operator=(const Cursor&) = delete;

        /** The slot holding take position q, or null when none is ready. */
        const Slot* find(double q);

        /** Gives back the slot still held. */
        void release();

    private:
        TakeSyncRenderer& renderer;
        const Info& current;
        Slot* held = nullptr;
    };

    TakeSyncRenderer();
    ~TakeSyncRenderer() override;

    TakeSyncRenderer(const TakeSyncRenderer&) = delete;
    TakeSyncRenderer& operator=(const TakeSyncRenderer&) = delete;

    /** Hands over the take to play and the host time at which it was loaded (message thread). */
    void setTake(const Take& take, double anchorHostSeconds);

    /** The take position of a host position by the take's anchors; NaN when the take does not play there. */
    static double positionFor(const Info& info, int64_t hostSamples, double hostSampleRate);

    /** Adds the take, aligned to the host timeline, to a block whose first frame is at
        hostSamples (audio thread; no lock, no allocation, no file access). Plays nothing
        without a published take, outside its anchors or at a rate outside 8 .. 192 kHz.
        Returns whether any frame was added. */
    bool renderBlock(juce::AudioBuffer<float>& buffer, int64_t hostSamples, double hostSampleRate);

    /** How many Infos are kept (current and replaced ones not yet released); for tests. */
    size_t keptInfoCount();

    std::atomic<bool> enabled { false };
    std::array<Slot, numSlots> slots;
    std::atomic<Info*> current { nullptr };
    std::atomic<int64_t> position { -1 };

    /** Advanced by the audio thread around each block's use of `current`. */
    ThreadEpoch audioEpoch;

private:
    void run() override;
    void openPendingTake();
    void prefetch();
    bool fill(Slot& slot, int64_t start, const Info& info);

    std::recursive_mutex lock;
    Take pendingTake;
    bool pendingLoad = false;
    double pendingAnchorHostSeconds = 0.0;

    std::mutex infosLock; // only between the prefetch thread and keptInfoCount()
    // Every Info made and not yet deleted, oldest first, with the audio thread's epoch
    // stamp taken when it was replaced (the last entry's is set when it is replaced).
    std::vector<std::pair<uint64_t, std::unique_ptr<Info>>> infos;

    // The prefetch thread's own.
    std::unique_ptr<juce::AudioFormatReader> reader;
    uint64_t generationCounter = 0;
};
