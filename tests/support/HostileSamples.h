#pragma once

// Samples that no output may carry on: NaN, +infinity, -infinity, and the largest float
// (finite, but far beyond full scale after any gain). The tests of every source that feeds
// the mix (a ring, a take, a preview) spread them through a signal of their own.

#include <cstdint>
#include <limits>

namespace qvtest
{
/** The n-th of NaN, +infinity, -infinity, largest float, in turn. */
inline float hostileSample(std::uint64_t n)
{
    switch (n % 4)
    {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -std::numeric_limits<float>::infinity();
        default: return std::numeric_limits<float>::max();
    }
}

/** Frame 0 and every period-th frame after it hold the hostile samples in turn; every
    other frame keeps value. */
inline float hostileEvery(std::uint64_t frame, std::uint64_t period, float value)
{
    return frame % period == 0 ? hostileSample(frame / period) : value;
}
} // namespace qvtest
