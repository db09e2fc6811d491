#pragma once

#include <atomic>
#include <cstdint>

/** Tells a thread that replaces an object published to other threads when none of them
    can still be using the replaced one.

    Every use of the published pointer is wrapped in a Scope, which loads the pointer. The
    epoch counts the Scopes open now, on any threads and nested or not, and how often that
    number has fallen to zero, both in one word. The replacing thread first publishes the
    new pointer (or none) with a sequentially consistent store, then takes a stamp; the
    replaced object may be freed once hasMovedOn(stamp) holds: no Scope was open at the
    stamp, or the number of open Scopes has been zero since. Entry, pointer load,
    replacement and stamp are all sequentially consistent, so either a Scope's entry is
    counted in the stamp or its load of the pointer sees the replacement.

    Nothing here waits, allocates or takes a lock, so the audio thread may open Scopes. A
    thread that must never be held up by another has an epoch of its own (the audio
    thread's): then its Scopes meet no other writer, and each step succeeds at once. */
class ThreadEpoch
{
public:
    /** One use of the published objects. */
    class Scope
    {
    public:
        explicit Scope(ThreadEpoch& e) noexcept : epoch(e) { epoch.state.fetch_add(1, std::memory_order_seq_cst); }
        ~Scope() { epoch.leave(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        /** The published pointer, valid until the Scope ends. */
        template <typename T>
        T* load(const std::atomic<T*>& published) const noexcept
        {
            return published.load(std::memory_order_seq_cst);
        }

    private:
        ThreadEpoch& epoch;
    };

    /** Taken after the replacement has been published. */
    uint64_t stamp() const noexcept { return state.load(std::memory_order_seq_cst); }

    /** True when no use that began before the stamp is still going on: none was open
        then, or every Scope has been left since. */
    bool hasMovedOn(uint64_t stampTaken) const noexcept
    {
        return openScopes(stampTaken) == 0 || timesIdle(state.load(std::memory_order_acquire)) != timesIdle(stampTaken);
    }

private:
    static constexpr uint64_t idleUnit = uint64_t { 1 } << 32;

    static uint64_t openScopes(uint64_t word) noexcept { return word & (idleUnit - 1); }
    static uint64_t timesIdle(uint64_t word) noexcept { return word >> 32; }

    void leave() noexcept
    {
        // The last Scope to close counts the epoch's return to idle in the same step.
        uint64_t word = state.load(std::memory_order_relaxed);
        for (;;)
        {
            const uint64_t next = openScopes(word) == 1 ? word - 1 + idleUnit : word - 1;
            if (state.compare_exchange_weak(word, next, std::memory_order_release, std::memory_order_relaxed))
                return;
        }
    }

    // Low 32 bits: Scopes open now; high 32 bits: returns to no open Scope (wrapping).
    std::atomic<uint64_t> state { 0 };
};
