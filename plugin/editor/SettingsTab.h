#pragma once

#include "editor/Appearance.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The Settings page: general options, appearance, engine and storage, support. */
class SettingsTab : public juce::Component
{
public:
    SettingsTab();

    std::function<void()> onRetryEngine;
    std::function<void()> onOpenFolder;
    std::function<void()> onRescanLibrary;
    std::function<void(bool)> onAutoLoadChanged;
    std::function<void(AppearanceMode)> onAppearanceChanged;
    std::function<void()> onCopyDiagnostics;

    /** Shows a mode on the three segment buttons; never calls onAppearanceChanged. */
    void setAppearanceMode(AppearanceMode mode);

    juce::ToggleButton autoLoadToggle { "Auto-load newest take" };
    juce::TextButton autoButton { "Auto" };
    juce::TextButton lightButton { "Light" };
    juce::TextButton darkButton { "Dark" };
    AppearanceMode appearanceMode = AppearanceMode::Auto;
};
