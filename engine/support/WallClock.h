#pragma once

#include <cstdint>

/** Milliseconds since 1970 on the system clock: the time documents and the phone agree on
    (expiry times, capture times), not for measuring intervals. */
std::int64_t wallClockMs();
