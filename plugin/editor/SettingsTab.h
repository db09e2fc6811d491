#pragma once

#include "editor/theme/Appearance.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The Settings page: the General card (auto-load), the Appearance card (Auto, Light,
    Dark), the Engine & storage card (status with Retry, computer, port, recordings
    folder with Open) and the Support card (version, Rescan Library, Copy Diagnostics).
    The page lays out, draws and forwards clicks to the editor's callbacks. */
class SettingsTab : public juce::Component
{
public:
    SettingsTab();
    ~SettingsTab() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    /** Shows a mode on the three segment buttons; never calls onAppearanceChanged. */
    void setAppearanceMode(AppearanceMode mode);

    /** Stores what the Engine & storage card shows; Retry shows only while the engine is
        not connected and the state text is not "Starting Engine...". */
    void setEngineInfo(bool engineConnected, const juce::String& desktopName, int port, const juce::String& recordingsFolder,
                       const juce::String& engineStateText);

    std::function<void()> onRetryEngine;
    std::function<void()> onOpenFolder;
    std::function<void()> onRescanLibrary;
    std::function<void(bool)> onAutoLoadChanged;
    std::function<void(AppearanceMode)> onAppearanceChanged;
    std::function<void()> onCopyDiagnostics;

    bool engineConnected = false;
    juce::String desktopName;
    int port = 8080;
    juce::String recordingsFolder;
    juce::String engineStateText { "Starting Engine..." };

    juce::TextButton retryButton { "Retry" };
    juce::TextButton openFolderButton { "Open" };
    juce::TextButton rescanButton { "Rescan Library" };
    juce::TextButton copyDiagnosticsButton { "Copy Diagnostics" };
    juce::ToggleButton autoLoadToggle { "Auto-load newest take" };
    juce::TextButton autoButton;
    juce::TextButton lightButton;
    juce::TextButton darkButton;
    AppearanceMode appearanceMode = AppearanceMode::Auto;

    juce::Rectangle<int> generalCardBounds, appearanceCardBounds, engineCardBounds, supportCardBounds;
    juce::Rectangle<int> themeRowBounds, segmentBounds;
    juce::Rectangle<int> statusRowBounds, computerRowBounds, portRowBounds, recordingsRowBounds;
    juce::Rectangle<int> versionRowBounds, libraryRowBounds;

    /** The recordings folder row's text: the reported folder, else the default folder. */
    juce::String shownRecordingsFolder() const;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SettingsTab)
};
