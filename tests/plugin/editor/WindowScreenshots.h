#pragma once

// Pictures of the whole editor window for the README, from runs against the real engine:
// <name>-light.png and <name>-dark.png in QV_SCREENSHOT_DIR, when it is set.

#include "GuiTestMain.h"

#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qvtest
{
/** The folder named by QV_SCREENSHOT_DIR, or none. */
inline juce::File screenshotFolder()
{
    const char* dir = std::getenv("QV_SCREENSHOT_DIR");
    return dir != nullptr && *dir != '\0' ? juce::File(juce::String::fromUTF8(dir)) : juce::File();
}

/** Writes the whole window in light and in dark, then gives the editor back its own mode.
    A picture shows a state a user can reach: the header and the footer must say the
    engine is connected (the caller waits for that first). Call on any thread but the
    message thread. */
inline void writeWindowScreenshots(QuorvinPluginAudioProcessorEditor& editor, const juce::String& name)
{
    const auto folder = screenshotFolder();
    if (folder == juce::File())
        return;
    folder.createDirectory();
    AppearanceMode own {};
    onMessageThread([&] { own = editor.processorRef.appearanceMode.load(); });
    for (const auto mode : { AppearanceMode::Light, AppearanceMode::Dark })
        onMessageThread([&] {
            editor.applyAppearanceMode(mode);
            EXPECT_EQ(editor.engineStateText, "Engine Connected") << name;
            EXPECT_NE(editor.footerItems()[0], "Engine not running") << name;
            auto file = folder.getChildFile(name + (mode == AppearanceMode::Dark ? "-dark.png" : "-light.png"));
            file.deleteFile();
            juce::FileOutputStream stream(file);
            ASSERT_TRUE(stream.openedOk()) << file.getFullPathName();
            juce::PNGImageFormat().writeImageToStream(editor.createComponentSnapshot(editor.getLocalBounds(), true, 1.0f), stream);
        });
    onMessageThread([&] { editor.applyAppearanceMode(own); });
}
} // namespace qvtest
