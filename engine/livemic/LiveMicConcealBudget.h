#pragma once

// How much concealment the receiver may still write: audio made up for lost packets can
// never run ahead of the time that passes, however many packets a sender leaves out. The
// budget grows by 48 frames a millisecond of steady-clock time, up to 200 ms of audio for a
// burst of losses, and each concealment spends the frames it writes; a concealment the
// budget cannot pay for is not written (its packets still count as lost).

#include <cstddef>
#include <cstdint>

class LiveMicConcealBudget
{
public:
    static constexpr uint64_t kFramesPerMs = 48;
    static constexpr uint64_t kMostFrames = 200 * kFramesPerMs;

    /** Full, from steady-clock time nowNs. */
    void reset(uint64_t nowNs);

    /** Spends `frames` when the budget at nowNs holds them; false (spending nothing) when not. */
    bool spend(size_t frames, uint64_t nowNs);

    /** Nanoseconds from nowNs until the budget holds `frames` (0 when it does now). */
    uint64_t nsUntil(size_t frames, uint64_t nowNs);

private:
    void refill(uint64_t nowNs);

    uint64_t frames = kMostFrames;
    uint64_t lastNs = 0;
    uint64_t remainderNs = 0; // time not yet turned into a whole frame
};
