#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** The user's choice of appearance, kept by the processor and saved in its state. */
enum class AppearanceMode : int32_t
{
    Auto = 0,  // follow the system appearance
    Light = 1,
    Dark = 2
};

/** The word the saved state holds for a mode: "auto", "light" or "dark". */
const char* appearanceText(AppearanceMode mode);

/** The mode a saved word names; anything else, in any case and with any spaces around it, is Auto. */
AppearanceMode appearanceFromText(const juce::String& text);
