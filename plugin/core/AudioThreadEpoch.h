#pragma once

#include <atomic>
#include <cstdint>

/** Tells a thread that replaces an object published to the audio thread when the audio
    thread can no longer be using the replaced one.

    The audio thread wraps every use of the published pointer in a Scope: the count is odd
    while it is inside one and moves on when it leaves. The replacing thread first publishes
    the new pointer (or none), then takes a stamp; the replaced object may be freed once
    hasMovedOn(stamp) holds. Both sides order their steps with sequentially consistent
    operations, so either the audio thread's entry is seen in the stamp or its load of the
    pointer sees the replacement. Nothing here waits or allocates. */
class AudioThreadEpoch
{
public:
    /** One use of the published objects by the audio thread (the only thread that may make one). */
    class Scope
    {
    public:
        explicit Scope(AudioThreadEpoch& e) noexcept : epoch(e)
        {
            epoch.count.fetch_add(1, std::memory_order_seq_cst);
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
        ~Scope() { epoch.count.fetch_add(1, std::memory_order_release); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        AudioThreadEpoch& epoch;
    };

    /** Taken after the replacement has been published. */
    uint64_t stamp() const noexcept
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return count.load(std::memory_order_seq_cst);
    }

    /** True when no use of the audio thread that began before the stamp is still going on:
        it was outside every Scope then, or it has left the one it was in. */
    bool hasMovedOn(uint64_t stampTaken) const noexcept
    {
        return (stampTaken & 1) == 0 || count.load(std::memory_order_acquire) != stampTaken;
    }

    /** Uses the audio thread has begun and ended, for tests: twice the number of Scopes left. */
    uint64_t value() const noexcept { return count.load(std::memory_order_acquire); }

private:
    std::atomic<uint64_t> count { 0 };
};
