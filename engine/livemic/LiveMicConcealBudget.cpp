/*
 * Turns elapsed time into whole frames of credit, which spend() takes and nsUntil() measures
 * against; both refill first, so the balance is current at nowNs.
 */
#include "livemic/LiveMicConcealBudget.h"

#include <algorithm>

namespace
{
constexpr uint64_t kNsPerFrame = 1'000'000 / LiveMicConcealBudget::kFramesPerMs; // 20833 ns, rounded down
} // namespace

void LiveMicConcealBudget::reset(uint64_t nowNs)
{
    frames = kMostFrames;
    lastNs = nowNs;
    remainderNs = 0;
}

void LiveMicConcealBudget::refill(uint64_t nowNs)
{
    if (nowNs <= lastNs)
        return; // a clock that did not move (or a stamp from before) adds nothing
    const uint64_t elapsed = std::min<uint64_t>(nowNs - lastNs, 10'000'000'000) + remainderNs;
    lastNs = nowNs;
    frames = std::min(kMostFrames, frames + elapsed / kNsPerFrame);
    // From 0 frames, 30000 ns gives 1 frame and carries 9167 ns; a full budget carries nothing.
    remainderNs = frames == kMostFrames ? 0 : elapsed % kNsPerFrame;
}

bool LiveMicConcealBudget::spend(size_t wanted, uint64_t nowNs)
{
    refill(nowNs);
    if (wanted > frames)
        return false;
    frames -= wanted;
    return true;
}

uint64_t LiveMicConcealBudget::nsUntil(size_t wanted, uint64_t nowNs)
{
    refill(nowNs);
    if (wanted <= frames)
        return 0;
    if (wanted > kMostFrames)
        return UINT64_MAX; // never
    // 2 frames short with 5000 ns carried gives 36666; the min keeps the unsigned subtraction from
    // wrapping.
    return (wanted - frames) * kNsPerFrame - std::min(remainderNs, (wanted - frames) * kNsPerFrame);
}
