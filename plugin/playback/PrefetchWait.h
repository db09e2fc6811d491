#pragma once

#include "playback/OfflineDeadline.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

/** The offline wait for a read-ahead block of BlockFrames frames. The read-ahead thread
    tells of each block it reads (blockRead), of one whose read failed (blockFailed) and of
    a new take it opened (takeOpened); an offline render (the host renders faster than real
    time) waits for the block that holds a frame until its host block's deadline, and gives
    it up at once when its read failed, as real time plays it, or when the take it plays
    was changed since its host block began. Real-time renders never wait: they only look
    the slot up. */
template <int BlockFrames>
class PrefetchWait
{
public:
    /** Read-ahead thread: a block was read and published. */
    void blockRead() noexcept { event.signal(); }

    /** Read-ahead thread: a take was opened (or found unreadable) and published. */
    void takeOpened() noexcept { event.signal(); }

    /** Read-ahead thread: the read of the block at start, of that generation, failed. */
    void blockFailed(int64_t start, uint64_t generation) noexcept
    {
        failedGeneration.store(generation, std::memory_order_relaxed);
        failedBlock.store(start, std::memory_order_release);
        event.signal();
    }

    /** Waits, waking the read-ahead thread with wake() before each wait, until done()
        holds or the deadline passes; returns done(). */
    template <typename Done, typename Wake>
    bool waitUntil(const OfflineDeadline& deadline, Done&& done, Wake&& wake)
    {
        for (;;)
        {
            if (done())
                return true;
            const int left = deadline.remainingMs();
            if (left <= 0)
                return false;
            wake();
            event.wait(std::min(20, left));
        }
    }

    /** Waits for find(frame) to return a slot, waking the read-ahead thread with wake()
        before each wait; null once the block, of this generation, failed to read (or the
        one before it did: that pass never reads this one), once changed() tells that the
        take was replaced, or once the deadline has passed. */
    template <typename Find, typename Wake, typename Changed>
    auto waitFor(int64_t frame, uint64_t generation, const OfflineDeadline& deadline, Find&& find, Wake&& wake,
                 Changed&& changed) -> decltype(find(frame))
    {
        const int64_t block = frame - frame % BlockFrames;
        decltype(find(frame)) slot = nullptr;
        waitUntil(
            deadline,
            [&] {
                if (changed())
                    return true;
                if ((slot = find(frame)) != nullptr)
                    return true;
                const int64_t failed = failedBlock.load(std::memory_order_acquire);
                if (failed >= block - BlockFrames && failed <= block
                    && failedGeneration.load(std::memory_order_relaxed) == generation)
                {
                    failedBlock.store(-1, std::memory_order_relaxed);
                    return true;
                }
                return false;
            },
            wake);
        return slot;
    }

private:
    juce::WaitableEvent event;
    std::atomic<int64_t> failedBlock { -1 };
    std::atomic<uint64_t> failedGeneration { 0 };
};
