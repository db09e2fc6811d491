#pragma once

// Counts heap allocations and lock acquisitions made by the calling thread while the
// probe is armed. The program that links RealtimeProbe.cpp replaces malloc and the
// pthread lock functions with counting forwarders (also for modules it loads later).

#include <cstdint>

namespace qvtest::rtprobe
{
struct Counts
{
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t locks = 0;
};

/** Starts counting on this thread. */
void arm();

/** Stops counting on this thread and returns what was counted since arm(). */
Counts disarm();
} // namespace qvtest::rtprobe
