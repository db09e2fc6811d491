#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

/** The offline wait for a read-ahead block of BlockFrames frames. The read-ahead thread
    tells of each block it reads (blockRead) and of one whose read failed (blockFailed);
    an offline render (the host renders faster than real time) waits for the block that
    holds a frame, bounded, and gives it up at once when its read failed, as real time
    plays it. Real-time renders never wait: they only look the slot up. */
template <int BlockFrames>
class PrefetchWait
{
public:
    explicit PrefetchWait(int longestWaitMs) noexcept : waitMs(longestWaitMs) {}

    /** Read-ahead thread: a block was read and published. */
    void blockRead() noexcept { event.signal(); }

    /** Read-ahead thread: the read of the block at start, of that generation, failed. */
    void blockFailed(int64_t start, uint64_t generation) noexcept
    {
        failedGeneration.store(generation, std::memory_order_relaxed);
        failedBlock.store(start, std::memory_order_release);
        event.signal();
    }

    /** Waits for find(frame) to return a slot, waking the read-ahead thread with wake()
        before each wait; null once the block, of this generation, failed to read (or the
        one before it did: that pass never reads this one) or after the longest wait. */
    template <typename Find, typename Wake>
    auto waitFor(int64_t frame, uint64_t generation, Find&& find, Wake&& wake) -> decltype(find(frame))
    {
        const int64_t block = frame - frame % BlockFrames;
        const uint32_t began = juce::Time::getMillisecondCounter();
        for (;;)
        {
            wake();
            event.wait(20);
            if (auto slot = find(frame))
                return slot;
            const int64_t failed = failedBlock.load(std::memory_order_acquire);
            if (failed >= block - BlockFrames && failed <= block && failedGeneration.load(std::memory_order_relaxed) == generation)
            {
                failedBlock.store(-1, std::memory_order_relaxed);
                return nullptr;
            }
            if (juce::Time::getMillisecondCounter() - began > static_cast<uint32_t>(waitMs))
                return nullptr;
        }
    }

private:
    const int waitMs;
    juce::WaitableEvent event;
    std::atomic<int64_t> failedBlock { -1 };
    std::atomic<uint64_t> failedGeneration { 0 };
};
