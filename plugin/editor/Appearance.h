#pragma once

#include <cstdint>

/** The user's choice of appearance, kept by the processor and saved in its state. */
enum class AppearanceMode : int32_t
{
    Auto = 0,  // follow the system appearance
    Light = 1,
    Dark = 2
};

/** The system's appearance and accessibility display settings at one moment. */
struct SystemAppearanceSnapshot
{
    bool dark = false;
    bool reduceTransparency = false;
    bool increaseContrast = false;
    bool reduceMotion = false;

    bool operator==(const SystemAppearanceSnapshot&) const = default;
};

/** Reads the system's settings now; message thread, cheap, never fails. On Linux the
    settings come from the desktop appearance layer (light unless set otherwise). */
SystemAppearanceSnapshot getSystemAppearanceSnapshot();
