#pragma once

#include <cstdlib>

namespace qvtest
{
/** For test programs that need no display: without DISPLAY the framework tries ":0",
    which may be another test's private X server. Point it at a local-socket display
    that no server offers (so no TCP is tried either): nothing here then talks to an
    X server it did not start. */
inline void detachFromDisplays()
{
    ::setenv("DISPLAY", "unix:2147483000", 1);
    ::unsetenv("WAYLAND_DISPLAY");
}
} // namespace qvtest
