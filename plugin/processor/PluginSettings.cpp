/*
 * Translates an appearance mode to the word kept in saved state and back; Auto is the fallback
 * both ways, so an unknown value or word does no harm.
 */
#include "processor/PluginSettings.h"

const char* appearanceText(AppearanceMode mode)
{
    switch (mode)
    {
        case AppearanceMode::Light: return "light";
        case AppearanceMode::Dark: return "dark";
        case AppearanceMode::Auto:
        default: return "auto";
    }
}

AppearanceMode appearanceFromText(const juce::String& text)
{
    const auto word = text.trim().toLowerCase();
    if (word == "light")
        return AppearanceMode::Light;
    if (word == "dark")
        return AppearanceMode::Dark;
    return AppearanceMode::Auto;
}
