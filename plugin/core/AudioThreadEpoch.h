#pragma once

#include <atomic>
#include <cstdint>

/** Tells a thread that replaces an object published to the audio thread when the audio
    thread can no longer be using the replaced one.

    The audio thread wraps every use of the published pointer in a Scope and loads the
    pointer through it: the count is odd while it is inside one and moves on when it leaves.
    The replacing thread first publishes the new pointer (or none) with a sequentially
    consistent store, then takes a stamp; the replaced object may be freed once
    hasMovedOn(stamp) holds. Entry, pointer load, replacement and stamp are all sequentially
    consistent, so either the audio thread's entry is seen in the stamp or its load of the
    pointer sees the replacement. Nothing here waits, allocates or takes a lock; the audio
    thread is the only writer of the count, so each step is a single store. */
class AudioThreadEpoch
{
public:
    /** One use of the published objects by the audio thread (the only thread that may make one). */
    class Scope
    {
    public:
        explicit Scope(AudioThreadEpoch& e) noexcept : epoch(e), entered(e.count.load(std::memory_order_relaxed) + 1)
        {
            epoch.count.store(entered, std::memory_order_seq_cst);
        }
        ~Scope() { epoch.count.store(entered + 1, std::memory_order_release); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        /** The published pointer, valid until the Scope ends. */
        template <typename T>
        T* load(const std::atomic<T*>& published) const noexcept
        {
            return published.load(std::memory_order_seq_cst);
        }

    private:
        AudioThreadEpoch& epoch;
        const uint64_t entered;
    };

    /** Taken after the replacement has been published. */
    uint64_t stamp() const noexcept { return count.load(std::memory_order_seq_cst); }

    /** True when no use of the audio thread that began before the stamp is still going on:
        it was outside every Scope then, or it has left the one it was in. */
    bool hasMovedOn(uint64_t stampTaken) const noexcept
    {
        return (stampTaken & 1) == 0 || count.load(std::memory_order_acquire) != stampTaken;
    }

private:
    std::atomic<uint64_t> count { 0 };
};
