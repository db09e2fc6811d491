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

/** The framework's host gives every plug-in editor one shared run loop for its file
    descriptors and drops it with the last instance; a descriptor callback already
    collected for the current dispatch then runs on the dropped loop. Keeping one
    instance loaded for the whole run keeps that loop alive (a DAW keeps its own). */
class RunLoopKeeper : public ::testing::Environment
{
public:
    void SetUp() override
    {
        onMessageThread([this] {
            juce::String error;
            keeper = loadPlugin(bundlePath, 48000.0, 512, error);
        });
    }
    void TearDown() override
    {
        onMessageThread([this] { keeper.reset(); });
    }

private:
    std::unique_ptr<juce::AudioPluginInstance> keeper;
};

const auto* const runLoopKeeper = ::testing::AddGlobalTestEnvironment(new RunLoopKeeper());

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
        if (! run({ "import", "-window", windowId, file.getFullPathName() }))
            return {};

        // The pixels are read back through ImageMagick as raw RGB rather than through the
        // framework's PNG reader, whose error path is not safe with the system libpng.
        const auto raw = file.withFileExtension("rgb");
        if (! run({ "convert", file.getFullPathName(), "-depth", "8", "RGB:" + raw.getFullPathName() }))
            return {};
        juce::MemoryBlock bytes;
        raw.loadFileAsData(bytes);
        raw.deleteFile();
        const auto r = size();
        if (bytes.getSize() != static_cast<size_t>(r.getWidth() * r.getHeight() * 3))
            return {};
        juce::Image image(juce::Image::RGB, r.getWidth(), r.getHeight(), false);
        const auto* p = static_cast<const uint8_t*>(bytes.getData());
        for (int y = 0; y < r.getHeight(); ++y)
            for (int x = 0; x < r.getWidth(); ++x, p += 3)
                image.setPixelAt(x, y, juce::Colour(p[0], p[1], p[2]));
        return image;
    }

    static bool run(const juce::StringArray& command)
    {
        juce::ChildProcess child;
        return child.start(command, 0) && child.waitForProcessToFinish(20000) && child.getExitCode() == 0;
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

        // The plug-in paints in its own time: look until the page area (beside the Connect
        // page's card) shows the theme.
        juce::Image shot;
        for (int attempt = 0; attempt < 50; ++attempt)
        {
            letMessageLoopRun(100);
            shot = hosted.screenshot(file);
            if (shot.isValid() && near(shot.getPixelAt(100, 300), theme.background))
                break;
        }
        ASSERT_TRUE(shot.isValid());
        ASSERT_EQ(shot.getWidth(), 1120);
        ASSERT_EQ(shot.getHeight(), 700);
        EXPECT_TRUE(near(shot.getPixelAt(100, 300), theme.background)) << describe(shot.getPixelAt(100, 300));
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
