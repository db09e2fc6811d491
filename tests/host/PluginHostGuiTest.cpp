// The plug-in's editor as a DAW shows it: created through the VST3 host, placed in a
// host window under our own Xvfb, sized from the saved state and drawn in each theme.
// A screenshot of every theme is kept in the build folder for a person to look at.

#include "GuiTestMain.h"
#include "PluginHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace qvtest;

namespace
{
const juce::String bundlePath = QV_PLUGIN_BUNDLE;

/** One hosted plug-in with its editor on the desktop, built and torn down on the message thread. */
struct HostedEditor
{
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    explicit HostedEditor(const juce::String& settingsXml)
    {
        onMessageThread([&] {
            juce::String error;
            plugin = loadPlugin(bundlePath, 48000.0, 512, error);
            ASSERT_NE(plugin, nullptr) << error;
            if (settingsXml.isNotEmpty())
                setComponentState(*plugin, wrapSettings(settingsXml));
            editor.reset(plugin->createEditorIfNeeded());
            ASSERT_NE(editor, nullptr);
            editor->setTopLeftPosition(40, 40);
            editor->addToDesktop(0);
            editor->setVisible(true);
        });
    }

    ~HostedEditor()
    {
        onMessageThread([&] {
            if (editor != nullptr)
                plugin->editorBeingDeleted(editor.get());
            editor.reset();
            plugin.reset();
        });
    }

    juce::Rectangle<int> size()
    {
        juce::Rectangle<int> r;
        onMessageThread([&] { r = editor != nullptr ? editor->getLocalBounds() : juce::Rectangle<int>(); });
        return r;
    }

    /** An X screenshot of the host window (the plug-in draws into a child window of it). */
    juce::Image screenshot(const juce::File& file)
    {
        juce::String windowId;
        onMessageThread([&] {
            if (editor != nullptr)
                if (auto* peer = editor->getPeer())
                    windowId = "0x" + juce::String::toHexString(static_cast<juce::pointer_sized_int>(
                                          reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle())));
        });
        if (windowId.isEmpty())
            return {};
        file.deleteFile();
        juce::ChildProcess import;
        if (! import.start(juce::StringArray { "import", "-window", windowId, file.getFullPathName() }) || ! import.waitForProcessToFinish(20000)
            || import.getExitCode() != 0)
            return {};
        return juce::ImageFileFormat::loadFrom(file);
    }
};

juce::String settings(const char* mode, int width = 0, int height = 0)
{
    juce::String xml = "<QUORVIN_SETTINGS appearanceMode=\"" + juce::String(mode) + "\"";
    if (width > 0)
        xml << " editorWidth=\"" << width << "\" editorHeight=\"" << height << "\"";
    return xml + "/>";
}

bool near(juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs(a.getRed() - b.getRed()) <= tolerance && std::abs(a.getGreen() - b.getGreen()) <= tolerance
           && std::abs(a.getBlue() - b.getBlue()) <= tolerance;
}

std::string describe(juce::Colour c)
{
    return c.toDisplayString(false).toStdString();
}

/** colour drawn at alpha a over an opaque background, as the renderer blends it. */
juce::Colour over(juce::Colour background, juce::Colour colour)
{
    return background.overlaidWith(colour);
}

void setAppearanceEnvironment(const char* words)
{
    onMessageThread([&] {
        if (words == nullptr)
            ::unsetenv("QUORVIN_APPEARANCE");
        else
            ::setenv("QUORVIN_APPEARANCE", words, 1);
    });
}
} // namespace

TEST(HostedEditor, OpensAtTheSavedSizeWithinTheLimits)
{
    struct Case
    {
        int savedWidth, savedHeight, width, height;
    };
    const Case cases[] = {
        { 0, 0, 1120, 700 },
        { 3000, 400, 2560, 620 },
        { 1280, 800, 1280, 800 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.savedWidth) + " x " + juce::String(c.savedHeight));
        HostedEditor hosted(c.savedWidth > 0 ? settings("auto", c.savedWidth, c.savedHeight) : juce::String());
        letMessageLoopRun(100);
        const auto r = hosted.size();
        EXPECT_EQ(r.getWidth(), c.width);
        EXPECT_EQ(r.getHeight(), c.height);
    }
}

TEST(HostedEditor, DrawsEachThemeInTheHostWindow)
{
    const juce::File folder(QV_SCREENSHOT_DIR);
    folder.createDirectory();

    struct Theme
    {
        const char* name;
        const char* mode;
        const char* environment;
        juce::Colour background, surface, hairline;
    };
    const Theme themes[] = {
        { "light", "light", nullptr, juce::Colour(0xFFF3F3F5), juce::Colour(0xFFFBFBFC), juce::Colour(0x16000000) },
        { "dark", "dark", nullptr, juce::Colour(0xFF0C0D10), juce::Colour(0xFF111216), juce::Colour(0x14FFFFFF) },
        { "increased-contrast", "light", "increase-contrast", juce::Colour(0xFFF3F3F5), juce::Colour(0xFFFBFBFC),
          juce::Colour(0x30000000) },
    };

    for (const auto& theme : themes)
    {
        SCOPED_TRACE(theme.name);
        setAppearanceEnvironment(theme.environment);
        HostedEditor hosted(settings(theme.mode));
        const auto file = folder.getChildFile(juce::String("quorvin-") + theme.name + ".png");

        // The plug-in paints in its own time: look until the page area shows the theme.
        juce::Image shot;
        for (int attempt = 0; attempt < 50; ++attempt)
        {
            letMessageLoopRun(100);
            shot = hosted.screenshot(file);
            if (shot.isValid() && near(shot.getPixelAt(600, 300), theme.background))
                break;
        }
        ASSERT_TRUE(shot.isValid());
        ASSERT_EQ(shot.getWidth(), 1120);
        ASSERT_EQ(shot.getHeight(), 700);
        EXPECT_TRUE(near(shot.getPixelAt(600, 300), theme.background)) << describe(shot.getPixelAt(600, 300));
        // Header band between the title and the first tab, its bottom hairline, and the footer band.
        EXPECT_TRUE(near(shot.getPixelAt(175, 20), theme.surface)) << describe(shot.getPixelAt(175, 20));
        EXPECT_TRUE(near(shot.getPixelAt(175, 55), over(theme.surface, theme.hairline))) << describe(shot.getPixelAt(175, 55));
        EXPECT_TRUE(near(shot.getPixelAt(600, 690), theme.surface)) << describe(shot.getPixelAt(600, 690));
        EXPECT_TRUE(near(shot.getPixelAt(600, 672), over(theme.surface, theme.hairline))) << describe(shot.getPixelAt(600, 672));
        // The logo's white plate at the left of the header.
        EXPECT_TRUE(near(shot.getPixelAt(23, 17), juce::Colours::white, 8)) << describe(shot.getPixelAt(23, 17));
    }
    setAppearanceEnvironment(nullptr);
}
