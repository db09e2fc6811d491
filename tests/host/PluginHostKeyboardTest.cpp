// The editor of the built bundle in the windows of hosts that keep the X input focus on
// their own window, opened through the binary interface, with no window manager and framed
// by one (openbox, which focuses a window on a click after grabbing the press): opening the
// editor and clicking its tabs leave the keys with the host; a click on the Live Mic gain
// value gives its text field the keys typed after it (a value typed there reaches the
// plug-in's state), with the pointer moved away over the host's own area or left over the
// editor; Tab moves between the controls; and a click in the host's own area, or closing the
// editor, gives the keys back to the host. The keys are typed through the X server, as
// XEmbed embedders, hosts that take the focus back, hosts that pass keys to onKeyDown and
// hosts that leave the focus on their own window each handle them.

#include "OpenEditor.h"
#include "RawHostMain.h"
#include "WindowManagerSession.h"
#include "XPointer.h"
#include "XWindowPicture.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros would rename its identifiers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

using namespace qvtest;

namespace
{
const std::string bundlePath = QV_PLUGIN_BUNDLE;

// Places in the editor at its first size: the Live Mic tab, and on its page the monitor
// card's "Output gain" label and the gain's value box.
constexpr int liveMicTabX = 420, tabY = 28;
constexpr int gainLabelX = 784, gainLabelY = 148, gainLabelW = 90, gainLabelH = 18;
constexpr int gainValueX = 1040, gainValueY = 186;

std::string idOf(unsigned long window)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%lx", window);
    return text;
}

/** A number attribute of the plug-in's stored settings, NaN when it is not there. */
double setting(const std::string& state, const char* name)
{
    const std::string key = std::string(name) + "=\"";
    const auto at = state.find(key);
    return at == std::string::npos ? std::nan("") : std::atof(state.c_str() + at + key.size());
}

/** The Live Mic page's three switches (monitor, mute, safe) as stored. */
std::string switches(const std::string& state)
{
    std::string s;
    for (const char* name : { "liveMicMonitor", "liveMicMuted", "liveMicSafe" })
        s += setting(state, name) == 1.0 ? '1' : '0';
    return s;
}

int switchesChanged(const std::string& a, const std::string& b)
{
    int n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        n += a[i] != b[i] ? 1 : 0;
    return n;
}

bool hostKept(const HostWindow& window, unsigned long keysym)
{
    return std::find(window.ownKeys.begin(), window.ownKeys.end(), keysym) != window.ownKeys.end();
}

struct KeyHost
{
    const char* name;
    HostKeys keys;
};

const KeyHost hosts[] = {
    { "a host window holding the X focus", HostKeys::holdsFocus },
    { "an XEmbed embedder that keeps the X focus", HostKeys::xembed },
    { "a host that keeps the X focus and passes keys to onKeyDown", HostKeys::forwardsKeys },
    { "an embedder that says the client has the focus and leaves the X focus on its window", HostKeys::editorHost },
};

void clickedControlsGetTheKeysAndTheHostGetsThemBack()
{
    for (const auto& host : hosts)
    {
        SCOPED_TRACE(host.name);
        CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
        Vst3Module module(bundlePath);
        ASSERT_TRUE(module.isOpen()) << module.error();
        {
            EditorHostRules rules;
            rules.keys = host.keys;
            OpenEditor editor(rules);
            editor.open(module, loop);
            if (::testing::Test::HasFatalFailure())
                return;
            auto& window = editor.window;
            const auto parent = idOf(window.window);
            const auto hostWindow = idOf(window.toplevel);
            const auto runUntil = [&](const std::function<bool()>& done, int ms) {
                for (int waited = 0; waited < ms; waited += 50)
                {
                    editor.run(loop, 50);
                    if (done())
                        return true;
                }
                return false;
            };
            const auto state = [&] { return editor.instance->componentState(); };
            const auto parkPointerOnHost = [&] {
                movePointerInWindow(hostWindow, 600, HostWindow::stripHeight / 2);
                editor.run(loop, 100);
            };
            const auto key = [&](const char* name, bool control = false) {
                EXPECT_TRUE(pressKey(name, control));
                editor.run(loop, 60);
            };

            // The editor opened takes no keys from the host.
            editor.run(loop, 500);
            EXPECT_TRUE(window.hostHasFocus()) << "the X focus left the host when the editor opened";
            parkPointerOnHost();
            key("h");
            runUntil([&] { return hostKept(window, XK_h); }, 2000);
            EXPECT_TRUE(hostKept(window, XK_h)) << "a key typed after the editor opened";

            // The Live Mic page shows its monitor card once the engine answers. A click on a
            // tab leaves the host's shortcuts working.
            ASSERT_TRUE(clickInWindow(parent, liveMicTabX, tabY));
            ASSERT_TRUE(runUntil(
                [&] {
                    const auto shot = pictureOf(window.display, window.window);
                    int ink = 0;
                    if (shot.isValid())
                        for (int y = gainLabelY; y < gainLabelY + gainLabelH; ++y)
                            for (int x = gainLabelX; x < gainLabelX + gainLabelW; ++x)
                                ink += colourDistance(shot.at(x, y), 0xFFFFFF) > 90 ? 1 : 0;
                    return ink > 20;
                },
                20000))
                << "the Live Mic page never showed its monitor card";
            editor.run(loop, 1000);  // the card's controls settle with the engine's first answers
            ASSERT_EQ(setting(state(), "liveMicGainDb"), -12.0);
            parkPointerOnHost();
            key("j");
            runUntil([&] { return hostKept(window, XK_j); }, 2000);
            EXPECT_TRUE(hostKept(window, XK_j)) << "a key typed after a click on a tab";
            EXPECT_TRUE(window.hostHasFocus()) << "a click on a tab took the X focus from the host";

            // A click on the gain's value makes it a text field that takes the keys.
            ASSERT_TRUE(clickInWindow(parent, gainValueX, gainValueY));
            editor.run(loop, 300);
            parkPointerOnHost();
            key("a", true);
            EXPECT_TRUE(typeText("-20"));
            key("Return");
            runUntil([&] { return setting(state(), "liveMicGainDb") == -20.0; }, 3000);
            EXPECT_EQ(setting(state(), "liveMicGainDb"), -20.0);
            for (const unsigned long sym : { XK_a, XK_minus, XK_2, XK_0, XK_Return })
                EXPECT_FALSE(hostKept(window, sym)) << "the host kept " << XKeysymToString(sym);
            if (host.keys == HostKeys::xembed)
            {
                EXPECT_GE(window.focusRequests, 1) << "the plug-in never asked its embedder for the focus";
            }

            // Tab moves to the next control, and Return there switches it; once more, the next.
            const auto before = switches(state());
            key("Tab");
            key("Return");
            runUntil([&] { return switches(state()) != before; }, 2000);
            const auto first = switches(state());
            key("Tab");
            key("Return");
            runUntil([&] { return switches(state()) != first; }, 2000);
            const auto second = switches(state());
            EXPECT_EQ(switchesChanged(before, first), 1) << before << " -> " << first;
            EXPECT_EQ(switchesChanged(first, second), 1) << first << " -> " << second;
            EXPECT_NE(switchesChanged(before, second), 0) << "the second Tab stayed on the same switch";
            EXPECT_FALSE(hostKept(window, XK_Tab));

            // A click in the host's own area: the keys are the host's again.
            ASSERT_TRUE(clickInWindow(hostWindow, 600, HostWindow::stripHeight / 2));
            editor.run(loop, 200);
            key("q");
            key("Tab");
            key("Return");
            runUntil([&] { return hostKept(window, XK_Return); }, 2000);
            editor.run(loop, 300);  // what the plug-in would do with them, had it got them
            EXPECT_TRUE(hostKept(window, XK_q));
            EXPECT_TRUE(hostKept(window, XK_Tab));
            EXPECT_EQ(switches(state()), second);
            EXPECT_EQ(setting(state(), "liveMicGainDb"), -20.0);

            // Typed with the pointer left over the editor after the click, too.
            ASSERT_TRUE(clickInWindow(parent, gainValueX, gainValueY));
            editor.run(loop, 300);
            key("a", true);
            EXPECT_TRUE(typeText("-30"));
            key("Return");
            runUntil([&] { return setting(state(), "liveMicGainDb") == -30.0; }, 3000);
            EXPECT_EQ(setting(state(), "liveMicGainDb"), -30.0) << "typed with the pointer over the editor";
            for (const unsigned long sym : { XK_3 })
                EXPECT_FALSE(hostKept(window, sym)) << "the host kept " << XKeysymToString(sym);

            // The text field has the keys again when the editor closes: they go back to the host.
            ASSERT_TRUE(clickInWindow(parent, gainValueX, gainValueY));
            editor.run(loop, 300);
            parkPointerOnHost();
            editor.close(true, true);
            editor.run(loop, 200);
            key("w");
            runUntil([&] { return hostKept(window, XK_w); }, 2000);
            EXPECT_TRUE(hostKept(window, XK_w));
        }
        module.unload();
        loop.abandon();
    }
}
} // namespace

TEST(HostKeyboard, AClickedControlGetsTheKeysAndTheHostGetsThemBack)
{
    clickedControlsGetTheKeysAndTheHostGetsThemBack();
}

TEST(HostKeyboard, UnderAWindowManagerAClickedControlGetsTheKeysAndTheHostGetsThemBack)
{
    const WindowManagerSession manager;
    ASSERT_TRUE(manager.isRunning()) << manager.error();
    clickedControlsGetTheKeysAndTheHostGetsThemBack();
}

int main(int argc, char** argv)
{
    return runRawHostTests(argc, argv);
}
