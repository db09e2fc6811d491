/*
 * Reads the system clock, so values can jump when it is set.
 */
#include "support/WallClock.h"

#include <chrono>

std::int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
