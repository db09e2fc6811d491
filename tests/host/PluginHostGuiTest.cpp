// The plug-in's editor as a DAW shows it: created through the VST3 host, placed in a
// host window under our own Xvfb, sized from the saved state and drawn in each theme, and
// every page opened by a click on its tab, as a user opens it. The X screenshots of the
// host window are kept for a person to look at (scripts/screenshots writes them as
// <page>-hosted-<light|dark>.png).

#include "GuiTestMain.h"
#include "PictureFolder.h"
#include "PluginHost.h"
#include "XPointer.h"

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

    /** Loads the plug-in, restores the settings when given, and opens the editor at once
        or, as a DAW opens the editor of an instance inserted earlier, after openAfterMs. */
    explicit HostedEditor(const juce::String& settingsXml, int openAfterMs = 0)
    {
        onMessageThread([&] {
            juce::String error;
            plugin = loadPlugin(bundlePath, 48000.0, 512, error);
            ASSERT_NE(plugin, nullptr) << error;
            if (settingsXml.isNotEmpty())
                setComponentState(*plugin, wrapSettings(settingsXml));
        });
        if (plugin == nullptr)
            return;
        letMessageLoopRun(openAfterMs);
        onMessageThread([&] {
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

    /** The host window's X id ("0x..."), empty before it is on the desktop. */
    juce::String windowId()
    {
        juce::String id;
        onMessageThread([&] {
            if (editor != nullptr)
                if (auto* peer = editor->getPeer())
                    id = "0x" + juce::String::toHexString(static_cast<juce::pointer_sized_int>(
                                    reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle())));
        });
        return id;
    }

    /** An X screenshot of the host window (the plug-in draws into a child window of it). */
    juce::Image screenshot(const juce::File& file)
    {
        const auto windowId = this->windowId();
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

namespace
{
/** The difference of two colours, summed over the channels. */
int distance(juce::Colour a, juce::Colour b)
{
    return std::abs(a.getRed() - b.getRed()) + std::abs(a.getGreen() - b.getGreen()) + std::abs(a.getBlue() - b.getBlue());
}

/** Pixels of the area that stand out from the colour around them (text, a glyph). */
int inkIn(const juce::Image& shot, juce::Rectangle<int> area, juce::Colour around)
{
    int inked = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (distance(shot.getPixelAt(x, y), around) > 90)
                ++inked;
    return inked;
}

bool isAccent(juce::Colour c)
{
    return c.getRed() > 200 && c.getGreen() < 100 && c.getBlue() < 130;
}

/** The active tab's underline (two accent rows at the header's foot, the tab less 8 px on
    each side) for the tab that starts at x: the tab's span, or empty when it is not active. */
juce::Range<int> underlineAt(const juce::Image& shot, int x)
{
    constexpr int row = 54;
    if (! isAccent(shot.getPixelAt(x + 8, row)) || ! isAccent(shot.getPixelAt(x + 8, row + 1)) || isAccent(shot.getPixelAt(x + 8, row - 4)))
        return {};
    int end = x + 8;
    while (end + 1 < shot.getWidth() && isAccent(shot.getPixelAt(end + 1, row)))
        ++end;
    return { x, end + 1 + 8 };
}
} // namespace

TEST(HostedEditor, TheGainValueTakesTheKeysTypedAfterAClickOnIt)
{
    // The framework's own host embeds the view through XEmbed and lets the plug-in's window
    // keep the X focus it takes: the keys must still go there.
    setAppearanceEnvironment(nullptr);
    HostedEditor hosted(settings("light"), 500);
    const auto window = hosted.windowId().toStdString();
    ASSERT_FALSE(window.empty());
    const juce::Rectangle<int> gainLabel(784, 148, 90, 18);
    ASSERT_TRUE(clickInWindow(window, 420, 28));
    bool shown = false;
    for (int attempt = 0; attempt < 100 && ! shown; ++attempt)
    {
        letMessageLoopRun(100);
        const auto shot = hosted.screenshot(juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("qv-keys.png"));
        shown = shot.isValid() && inkIn(shot, gainLabel, juce::Colours::white) > 20;
    }
    ASSERT_TRUE(shown) << "the Live Mic page never showed its monitor card";
    letMessageLoopRun(1000);
    const auto gain = [&] {
        juce::String text;
        onMessageThread([&] { text = currentSettingsText(*hosted.plugin); });
        return juce::XmlDocument::parse(text)->getDoubleAttribute("liveMicGainDb", 1e9);
    };
    ASSERT_EQ(gain(), -12.0);
    ASSERT_TRUE(clickInWindow(window, 1040, 186));
    letMessageLoopRun(300);
    EXPECT_TRUE(pressKey("a", true));
    EXPECT_TRUE(typeText("-20"));
    EXPECT_TRUE(pressKey("Return"));
    letMessageLoopRun(500);
    EXPECT_EQ(gain(), -20.0);
}

TEST(HostedEditorScreenshots, EveryPageOpenedByAClickOnItsTab)
{
    const qvtest::PictureFolder pictures;
    struct Theme
    {
        const char* name;
        juce::Colour surface, card;
    };
    const Theme themes[] = {
        { "light", juce::Colour(0xFFFBFBFC), juce::Colour(0xFFFFFFFF) },
        { "dark", juce::Colour(0xFF111216), juce::Colour(0xFF16171B) },
    };
    setAppearanceEnvironment(nullptr);

    for (const auto& theme : themes)
    {
        SCOPED_TRACE(theme.name);
        // Opened a while after the instance was made, as a DAW opens it: whatever the
        // instance does on its own by then has been done before the editor exists.
        HostedEditor hosted(settings(theme.name), 2000);
        const auto window = hosted.windowId().toStdString();
        ASSERT_FALSE(window.empty());
        const auto scratch = pictures.get().getChildFile("hosted-scratch.png");
        const auto look = [&] { return hosted.screenshot(scratch); };
        const auto park = [&] { movePointerInWindow(window, 600, 690); };  // over the footer, off every control

        // The first page is Connect; its underline gives the first tab's place.
        juce::Image shot;
        juce::Range<int> tabs[5];
        for (int attempt = 0; attempt < 50 && tabs[0].isEmpty(); ++attempt)
        {
            letMessageLoopRun(100);
            shot = look();
            if (shot.isValid())
                tabs[0] = underlineAt(shot, 188);
        }
        ASSERT_FALSE(tabs[0].isEmpty()) << "the Connect tab at x 188 is not marked active";

        // Each next text tab starts 4 px after the one before; a click on it marks it.
        const auto clickAndLook = [&](int x, int y, const std::function<bool(const juce::Image&)>& shown) {
            EXPECT_TRUE(clickInWindow(window, x, y));
            park();
            for (int attempt = 0; attempt < 40; ++attempt)
            {
                letMessageLoopRun(100);
                shot = look();
                if (shot.isValid() && shown(shot))
                    return true;
            }
            return false;
        };
        for (const int i : { 1, 2, 4 })
        {
            const int previous = i == 4 ? 2 : i - 1;
            const int start = tabs[previous].getEnd() + 4;
            ASSERT_TRUE(clickAndLook(start + 20, 28, [&](const juce::Image& s) { return ! underlineAt(s, start).isEmpty(); }))
                << "tab " << i << " at x " << start;
            tabs[i] = underlineAt(shot, start);
        }
        tabs[3] = { 1120 - 56, 1120 - 20 };

        // The page states are drawn once the engine answers: the Live Mic page shows its
        // monitor controls ("Output gain" above the slider) only then.
        const juce::Rectangle<int> gainLabel(784, 148, 90, 18), gainValue(1014, 176, 70, 20);
        ASSERT_TRUE(clickAndLook(tabs[2].getStart() + 20, 28, [&](const juce::Image& s) {
            return ! underlineAt(s, tabs[2].getStart()).isEmpty() && inkIn(s, gainLabel, theme.card) > 20;
        })) << "the Live Mic page never showed its monitor controls";

        struct Page
        {
            const char* name;
            int tab;
        };
        const Page pages[] = { { "connect", 0 }, { "takes", 1 }, { "livemic", 2 }, { "settings", 3 }, { "remote", 4 } };
        for (const auto& page : pages)
        {
            SCOPED_TRACE(page.name);
            const auto& tab = tabs[page.tab];
            const bool opened = clickAndLook(tab.getStart() + (page.tab == 3 ? 18 : 20), 28, [&](const juce::Image& s) {
                // The active Settings button is filled with the accent's tint.
                return page.tab == 3 ? distance(s.getPixelAt(tab.getStart() + 5, 28), theme.surface) > 6 && underlineAt(s, tabs[0].getStart()).isEmpty()
                                     : ! underlineAt(s, tab.getStart()).isEmpty();
            });
            ASSERT_TRUE(opened);
            letMessageLoopRun(300);  // the page's fade ends
            shot = look();
            ASSERT_TRUE(shot.isValid());

            // No focus ring on any tab: a click takes no focus, and the window's focus
            // rests on the editor, not on its first button.
            for (int i = 0; i < 5; ++i)
            {
                if (i == 3 && page.tab == 3)
                    continue;  // the active Settings button is filled
                const auto edge = shot.getPixelAt(tabs[i].getStart() + 1, 28);
                EXPECT_LT(distance(edge, theme.surface), 24) << "a ring around tab " << i << ": " << describe(edge);
            }
            if (page.tab == 2)
            {
                EXPECT_GT(inkIn(shot, gainValue, theme.card), 20) << "the gain's value box is empty";
            }

            const auto file = pictures.get().getChildFile(juce::String(page.name) + "-hosted-" + theme.name + ".png");
            ASSERT_TRUE(scratch.copyFileTo(file)) << file.getFullPathName();
        }
        scratch.deleteFile();
    }
}
