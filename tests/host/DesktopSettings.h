#pragma once

// The desktop's scale as a test's X server tells it to programs: the resources' Xft.dpi
// (as xrdb sets it).

namespace qvtest
{
/** Sets Xft.dpi in the root window's resources; connections opened afterwards read it.
    0 removes the resources. */
void setDesktopDpi(int dpi);
} // namespace qvtest
