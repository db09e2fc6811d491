#pragma once

#include <chrono>
#include <string>

/** Durations of the engine's time rules that tests shorten.

    QUORVIN_TEST_TIMINGS is a test hook, read once at the first call: comma-separated
    name=milliseconds pairs without spaces, for example "leaseTtl=800,idleLimit=1000"; a later
    entry of a name wins. A name that is not given, an entry whose name is not letters and
    digits or whose value is not a whole number from 1 to 3600000, and an unset variable all
    keep the built-in duration. Nothing outside a test sets it. */
namespace testtimings
{
/** The duration called name: the hook's value, or builtIn. */
std::chrono::milliseconds get(const char* name, std::chrono::milliseconds builtIn);

/** The accepted overrides as "name=ms, ..." in the order given; empty when none is in effect. */
std::string describe();
} // namespace testtimings
