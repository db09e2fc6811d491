#pragma once

#include <string>

/** The scale a Linux desktop asks its applications to draw at, read as GTK and Qt read it.

    GDK_SCALE, where set, is the scale (GTK's window scale); else the window scale the
    desktop's settings daemon publishes over XSETTINGS (Gdk/WindowScalingFactor) when it
    is above 1. Otherwise a resolution over 96 (the one toolkits draw at by default; 192
    gives 2): the X resources' Xft.dpi, else the XSETTINGS Xft/DPI; multiplied by
    QT_SCALE_FACTOR where that is set. Anything unreadable counts as unset; the result lies
    between 1 and 4 (a desktop below 96 dpi still gets the editor at its own size). */
namespace DesktopScale
{
constexpr double smallest = 1.0;
constexpr double largest = 4.0;

/** What a desktop's XSETTINGS say of its scale: 0 for what they do not say. */
struct XSettings
{
    int windowScale = 0;  // Gdk/WindowScalingFactor
    double dpi = 0.0;     // Xft/DPI, in dots per inch
};

/** The scale for these settings: gdkScale and qtScale as the variables hold them (null
    when unset), resources as the root window's RESOURCE_MANAGER text (null when none),
    xsettings as the XSETTINGS manager publishes them. */
double fromSettings(const char* gdkScale, const char* qtScale, const char* resources, XSettings xsettings = {});

/** Xft.dpi of a resource text, 0 when it names none or one that is not a positive number. */
double resourceDpi(const char* resources);

/** The scale settings of an XSETTINGS manager's _XSETTINGS_SETTINGS property (the
    specification's wire format, of either byte order); nothing from data that is cut short
    or malformed. */
XSettings readXSettings(const unsigned char* data, unsigned long size);

/** The scale of this process's desktop: its environment, and the resources and XSETTINGS
    of the X server in DISPLAY (1 where there is no server). */
double current();
} // namespace DesktopScale
