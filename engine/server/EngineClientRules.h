#pragma once

#include <chrono>

/** The durations of the engine-client lease rules: built in, shortened by tests through the
    test timings hook (support/TestTimings.h). */
namespace engineclients
{
/** How long a lease lives after its last register or heartbeat (8 s). */
std::chrono::milliseconds leaseTtl();
/** How long a helper that has never seen a client waits before the idle rule applies (15 s). */
std::chrono::milliseconds startGrace();
/** How long the helper stays without a lease, transfer or Live Mic session before it quits (10 s). */
std::chrono::milliseconds idleLimit();
/** How often the lifecycle thread expires leases and applies the idle rule (500 ms). */
std::chrono::milliseconds passInterval();
} // namespace engineclients
