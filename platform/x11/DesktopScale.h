#pragma once

#include <string>

/** The scale a Linux desktop asks its applications to draw at, read as GTK and Qt read it.

    GDK_SCALE, where set, is the scale (GTK's window scale). Otherwise the X resources'
    Xft.dpi over 96 (the resolution toolkits draw at by default; 192 gives 2), multiplied
    by QT_SCALE_FACTOR where that is set. Anything unreadable counts as unset; the result
    lies between 1 and 4 (a desktop below 96 dpi still gets the editor at its own size). */
namespace DesktopScale
{
constexpr double smallest = 1.0;
constexpr double largest = 4.0;

/** The scale for these settings: gdkScale and qtScale as the variables hold them (null
    when unset), resources as the root window's RESOURCE_MANAGER text (null when none). */
double fromSettings(const char* gdkScale, const char* qtScale, const char* resources);

/** Xft.dpi of a resource text, 0 when it names none or one that is not a positive number. */
double resourceDpi(const char* resources);

/** The scale of this process's desktop: its environment and the resources of the X
    server in DISPLAY (1 where there is no server). */
double current();
} // namespace DesktopScale
