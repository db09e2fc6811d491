// The editor of the built bundle at the desktop's scale, opened through the binary
// interface under an X server whose resources say Xft.dpi 96, 144 or 192: by a host that
// sets the scale itself (setContentScaleFactor) and by one that only sizes its window from
// the view. Its header, measured in the window's picture, is 1, 1.5 and 2 times its own
// height, the view covers every pixel of the window the host gives it (the host's parent
// window is magenta underneath), also after the host resizes it through
// checkSizeConstraint and onSize, and getSize answers the size the window has. A host that
// makes its window larger than the view asked without telling it gets the window filled. A
// host that never tells the view of the resizes it asked for finds the plug-in's window the
// size getSize reported in every one of 20 opens, at a desktop scale of 1 and 2 given by
// Xft.dpi alone, by XSETTINGS alone or by the host.

#include "DesktopSettings.h"
#include "OpenEditor.h"
#include "PictureFolder.h"
#include "RawHostMain.h"
#include "XPointer.h"
#include "XWindowPicture.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros would rename its identifiers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

using namespace qvtest;

namespace
{
const std::string bundlePath = QV_PLUGIN_BUNDLE;

constexpr uint32_t magenta = 0xFF00FF;
constexpr uint32_t lightSurface = 0xFBFBFC, lightBackground = 0xF3F3F5;
constexpr int headerBand = 55;  // the header's surface above its 1-px hairline, at 1x
constexpr int titleGapX = 175;  // a column of the header between the title and the first tab, at 1x

/** Rows of the header's surface band in the column at x (the hairline and the page's
    background below it are darker). */
int surfaceRows(const WindowPicture& picture, int x)
{
    int y = 0;
    while (y < picture.height && colourDistance(picture.at(x, y), lightSurface) <= 6)
        ++y;
    return y;
}

int uncovered(const WindowPicture& picture)
{
    int n = 0;
    for (const auto p : picture.pixels)
        n += colourDistance(p, magenta) <= 30 ? 1 : 0;
    return n;
}

/** The editor reaches the window's last column and row (the framework paints black behind
    it): the header, the page and the footer at the right edge, the footer at the bottom. */
::testing::AssertionResult edgesDrawn(const WindowPicture& picture)
{
    const int w = picture.width, h = picture.height;
    const struct
    {
        int x, y;
        uint32_t colour;
    } places[] = { { w - 1, 2, lightSurface }, { w - 1, h / 2, lightBackground }, { w / 2, h - 1, lightSurface }, { 2, h - 1, lightSurface } };
    for (const auto& p : places)
        if (colourDistance(picture.at(p.x, p.y), p.colour) > 12)
            return ::testing::AssertionFailure() << "(" << p.x << ", " << p.y << ") is " << std::hex << picture.at(p.x, p.y);
    return ::testing::AssertionSuccess();
}

/** The window's picture once the editor has drawn all of it: after the run loop ran for
    ms, and then for as long as it takes (a slow machine or an instrumented build paints a
    large window late), up to 20 s; the last picture taken when it never did. */
WindowPicture pictureWhenDrawn(OpenEditor& editor, CountingRunLoop& loop, int ms)
{
    editor.run(loop, ms);
    auto picture = pictureOf(editor.window.display, editor.window.window);
    for (int waited = 0; waited < 20000 && (! picture.isValid() || uncovered(picture) != 0 || ! edgesDrawn(picture)); waited += 100)
    {
        editor.run(loop, 100);
        picture = pictureOf(editor.window.display, editor.window.window);
    }
    return picture;
}

Steinberg::ViewRect sizeOf(Steinberg::IPlugView* view)
{
    Steinberg::ViewRect r;
    view->getSize(&r);
    return r;
}
} // namespace

TEST(EditorScale, TheHeaderFollowsTheDesktopsScaleAndTheViewFillsItsWindow)
{
    ::setenv("QUORVIN_APPEARANCE", "light", 1);
    Vst3Module module(bundlePath);
    ASSERT_TRUE(module.isOpen()) << module.error();
    CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
    struct Host
    {
        const char* name;
        bool setsScale;
        float windowTimes;
    };
    const Host kinds[] = {
        { "a host that sets the scale", true, 1.0f },
        { "a host that only sizes its window", false, 1.0f },
        { "a host that makes its window twice the view's size and says nothing", false, 2.0f },
    };
    for (const Host& host : kinds)
        for (const int dpi : { 96, 144, 192 })
        {
            if (host.windowTimes != 1.0f && dpi == 144)
                continue;
            const double expected = dpi / 96.0;
            SCOPED_TRACE(std::string(host.name) + ", Xft.dpi " + std::to_string(dpi));
            setDesktopDpi(dpi);
            if (HasFatalFailure())
                return;
            EditorHostRules rules;
            rules.contentScale = host.setsScale ? static_cast<float>(expected) : 0.0f;
            rules.sizesWindowFromView = true;
            rules.windowTimes = host.windowTimes;
            rules.width = 320;
            rules.height = 200;
            rules.background = magenta;
            OpenEditor editor(rules);
            editor.open(module, loop);
            if (HasFatalFailure())
                return;
            auto picture = pictureWhenDrawn(editor, loop, 1200);

            // The view takes the window's size: its own at the scale, or the one the host gave it.
            const auto size = sizeOf(editor.view);
            EXPECT_NEAR(size.right - size.left, 1120 * expected * host.windowTimes, 1.0);
            EXPECT_NEAR(size.bottom - size.top, 700 * expected * host.windowTimes, 1.0);
            ASSERT_TRUE(picture.isValid());
            EXPECT_EQ(picture.width, size.right - size.left);
            EXPECT_EQ(picture.height, size.bottom - size.top);
            const int band = surfaceRows(picture, static_cast<int>(std::lround(titleGapX * expected)));
            std::printf("%s at Xft.dpi %d: header band %d px (%.2fx), window %d x %d\n", host.name, dpi, band, band / double(headerBand),
                        picture.width, picture.height);
            EXPECT_NEAR(band, headerBand * expected, 1.5);
            EXPECT_EQ(uncovered(picture), 0) << "pixels of the window the view leaves undrawn";
            EXPECT_TRUE(edgesDrawn(picture));
            if (host.windowTimes != 1.0f)
                continue;

            // The host makes the window a quarter larger, as a user dragging its corner: it
            // asks the view, sizes its window to the answer and tells the view.
            Steinberg::ViewRect wanted { 0, 0, static_cast<int32_t>((size.right - size.left) * 5 / 4),
                                         static_cast<int32_t>((size.bottom - size.top) * 5 / 4) };
            ASSERT_EQ(editor.view->checkSizeConstraint(&wanted), 0);
            EXPECT_NEAR(wanted.right - wanted.left, 1400 * expected, 2.0);
            XResizeWindow(editor.window.display, editor.window.window, static_cast<unsigned>(wanted.right - wanted.left),
                          static_cast<unsigned>(wanted.bottom - wanted.top));
            XSync(editor.window.display, False);
            ASSERT_EQ(editor.view->onSize(&wanted), 0);
            picture = pictureWhenDrawn(editor, loop, 800);
            const auto resized = sizeOf(editor.view);
            EXPECT_EQ(resized.right - resized.left, wanted.right - wanted.left);
            EXPECT_EQ(resized.bottom - resized.top, wanted.bottom - wanted.top);
            ASSERT_TRUE(picture.isValid());
            EXPECT_EQ(uncovered(picture), 0) << "pixels of the resized window the view leaves undrawn";
            EXPECT_TRUE(edgesDrawn(picture));
            EXPECT_NEAR(surfaceRows(picture, static_cast<int>(std::lround(titleGapX * expected))), headerBand * expected, 1.5);
        }
    module.unload();
    loop.abandon();
}

namespace
{
/** The plug-in's own X window: the child of the host's window it attached the view to. */
unsigned long pluginWindowIn(Display* display, unsigned long parent)
{
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (! XQueryTree(display, parent, &root, &up, &children, &count))
        return 0;
    const Window found = count > 0 ? children[count - 1] : 0;
    if (children != nullptr)
        XFree(children);
    return found;
}

struct WindowSize
{
    int width = 0, height = 0;
    bool operator==(const WindowSize& other) const { return width == other.width && height == other.height; }
};

WindowSize sizeOfWindow(Display* display, unsigned long window)
{
    Window root = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (window == 0 || ! XGetGeometry(display, window, &root, &x, &y, &w, &h, &border, &depth))
        return {};
    return { static_cast<int>(w), static_cast<int>(h) };
}
} // namespace

TEST(EditorScale, ThePluginsWindowIsTheSizeItReportedInEveryOpen)
{
    // A host as Carla is: it sizes its window from getSize before attaching, takes the
    // view's resizes as done without telling it (no onSize), and never sets a scale but in
    // the last case. The desktop is at 1 and at 2 from the resources' Xft.dpi alone, from
    // XSETTINGS alone (GTK's window scale and Xft/DPI), or the host sets the scale: in 20
    // opens each, the plug-in's own X window is the size getSize reported, and that is the
    // editor's size at the desktop's scale.
    enum class Source
    {
        resources,
        xsettings,
        host
    };
    const struct
    {
        const char* name;
        Source source;
    } sources[] = { { "Xft.dpi alone", Source::resources }, { "XSETTINGS alone", Source::xsettings }, { "setContentScaleFactor", Source::host } };
    CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
    Vst3Module module(bundlePath);
    ASSERT_TRUE(module.isOpen()) << module.error();
    for (const auto& from : sources)
        for (const int scale : { 1, 2 })
        {
            SCOPED_TRACE(std::string(from.name) + " at " + std::to_string(scale));
            setDesktopDpi(from.source == Source::resources ? 96 * scale : 0);
            std::unique_ptr<XSettingsManager> xsettings;
            if (from.source == Source::xsettings)
            {
                xsettings = std::make_unique<XSettingsManager>(scale, 96 * scale);
                ASSERT_TRUE(xsettings->isRunning());
            }
            EditorHostRules rules;
            rules.sizesWindowFromView = true;
            rules.resizeTellsView = false;
            rules.contentScale = from.source == Source::host ? static_cast<float>(scale) : 0.0f;
            rules.background = magenta;
            OpenEditor editor(rules);
            editor.createInstance(module);
            if (HasFatalFailure())
                return;
            int sized = 0;
            for (int open = 0; open < 20; ++open)
            {
                editor.openView(loop);
                if (HasFatalFailure())
                    return;
                Steinberg::ViewRect reported;
                ASSERT_EQ(editor.view->getSize(&reported), 0);
                const WindowSize wanted { reported.right - reported.left, reported.bottom - reported.top };
                EXPECT_EQ(wanted, (WindowSize { 1120 * scale, 700 * scale })) << "open " << open;
                // The window takes its size as the editor settles (generous on a loaded machine).
                editor.run(loop, 200);
                WindowSize now;
                for (int waited = 0; waited < 10000; waited += 50)
                {
                    now = sizeOfWindow(editor.window.display, pluginWindowIn(editor.window.display, editor.window.window));
                    if (now == wanted)
                        break;
                    editor.run(loop, 50);
                }
                if (now == wanted)
                    ++sized;
                else
                    ADD_FAILURE() << "open " << open << ": the window is " << now.width << " x " << now.height << ", getSize said "
                                  << wanted.width << " x " << wanted.height;
                if (open == 19)
                {
                    // The editor fills the host's window (magenta underneath), at the scale.
                    const auto picture = pictureWhenDrawn(editor, loop, 300);
                    ASSERT_TRUE(picture.isValid());
                    EXPECT_EQ(uncovered(picture), 0) << "pixels of the host's window the editor leaves undrawn";
                    EXPECT_NEAR(surfaceRows(picture, titleGapX * scale), headerBand * scale, 1.5);
                }
                editor.close(open % 2 == 0, true);
            }
            std::printf("    %s at %d: the window the size reported in %d of 20 opens\n", from.name, scale, sized);
        }
    setDesktopDpi(0);
    module.unload();
    loop.abandon();
}

namespace
{
/** Writes the picture as a PNG (through ImageMagick, from a PPM beside it). */
bool savePng(const WindowPicture& picture, const juce::File& file)
{
    const auto ppm = file.withFileExtension("ppm");
    {
        std::ofstream out(ppm.getFullPathName().toStdString(), std::ios::binary);
        out << "P6\n" << picture.width << " " << picture.height << "\n255\n";
        for (const auto p : picture.pixels)
        {
            const char rgb[3] = { static_cast<char>((p >> 16) & 0xFF), static_cast<char>((p >> 8) & 0xFF), static_cast<char>(p & 0xFF) };
            out.write(rgb, 3);
        }
    }
    juce::ChildProcess convert;
    const bool ok = convert.start(juce::StringArray { "convert", ppm.getFullPathName(), file.getFullPathName() }, 0)
                    && convert.waitForProcessToFinish(20000) && convert.getExitCode() == 0;
    ppm.deleteFile();
    return ok;
}

std::string idOf(unsigned long window)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%lx", window);
    return text;
}
} // namespace

TEST(EditorScaleScreenshots, EveryPageAtTwiceItsSizeInLightAndDark)
{
    // Each page opened by a click on its tab, as a desktop at Xft.dpi 192 shows it, for a
    // person to look at: <page>-2x-<light|dark>.png.
    const PictureFolder pictures;
    setDesktopDpi(192);
    if (HasFatalFailure())
        return;
    Vst3Module module(bundlePath);
    ASSERT_TRUE(module.isOpen()) << module.error();
    CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
    struct Page
    {
        const char* name;
        int tabX;  // at 1x
    };
    const Page pages[] = { { "connect", 230 }, { "takes", 330 }, { "livemic", 420 }, { "settings", 1082 }, { "remote", 550 } };
    for (const char* theme : { "light", "dark" })
    {
        SCOPED_TRACE(theme);
        ::setenv("QUORVIN_APPEARANCE", theme, 1);
        EditorHostRules rules;
        rules.sizesWindowFromView = true;
        rules.background = magenta;
        OpenEditor editor(rules);
        editor.open(module, loop);
        if (HasFatalFailure())
            return;
        editor.run(loop, 2500);  // the engine's first answers
        const auto parent = idOf(editor.window.window);
        for (const auto& page : pages)
        {
            SCOPED_TRACE(page.name);
            ASSERT_TRUE(clickInWindow(parent, page.tabX * 2, 28 * 2));
            movePointerInWindow(parent, 1200 * 2, 690 * 2);
            editor.run(loop, 800);  // the page's fade and its first requests
            const auto picture = pictureOf(editor.window.display, editor.window.window);
            ASSERT_TRUE(picture.isValid());
            EXPECT_EQ(picture.width, 2240);
            EXPECT_EQ(uncovered(picture), 0);
            EXPECT_TRUE(savePng(picture, pictures.get().getChildFile(juce::String(page.name) + "-2x-" + theme + ".png")));
        }
    }
    ::setenv("QUORVIN_APPEARANCE", "light", 1);
    module.unload();
    loop.abandon();
}

int main(int argc, char** argv)
{
    // Room for the editor at twice its size, and that twice again.
    return runRawHostTests(argc, argv, "4608x2880x24");
}
