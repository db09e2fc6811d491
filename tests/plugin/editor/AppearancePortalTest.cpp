// An open editor in Auto mode follows the desktop's own appearance settings as its portal
// publishes them, at once rather than at its next poll: against a portal of the test's own on
// a private session bus, under a private X server. A portal that never answers leaves the
// editor opening as usual, in the light appearance, and so does a bus that never answers
// the connect itself; closing the editor then does not wait for it either.

#include "GuiTestMain.h"
#include "FakePortal.h"
#include "PrivateSessionBus.h"
#include "UnansweringBus.h"
#include "WaitFor.h"

#include "DesktopPortal.h"
#include "processor/PluginProcessor.h"
#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

using qvtest::letMessageLoopRun;
using qvtest::onMessageThread;

namespace
{
const char* const appearance = "org.freedesktop.appearance";

struct OpenEditor
{
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    QuorvinPluginAudioProcessorEditor* editor = nullptr;

    OpenEditor()
    {
        onMessageThread([&] {
            processor = std::make_unique<QuorvinPluginAudioProcessor>();
            editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
            // Only what the portal pushes may change the palette here, never the editor's poll.
            editor->stopTimer();
        });
    }

    ~OpenEditor()
    {
        onMessageThread([&] {
            delete editor;
            processor.reset();
        });
    }

    /** Lets the message loop run until the editor's palette satisfies done (at most 10 s). */
    bool paletteBecomes(const std::function<bool(const QuorvinTheme::Palette&)>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;)
        {
            bool reached = false;
            onMessageThread([&] { reached = done(editor->lookAndFeel.palette); });
            if (reached)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            letMessageLoopRun(10);
        }
    }
};

struct PortalSession : ::testing::Test
{
    qvtest::PrivateSessionBus bus;

    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        ::unsetenv("QUORVIN_APPEARANCE");
        ::setenv("XDG_CONFIG_HOME", "/nonexistent-config", 1);
    }
};
} // namespace

TEST_F(PortalSession, AnOpenEditorFollowsThePortalAtOnce)
{
    qvtest::FakePortal portal(bus, false, { std::string(appearance) + "/color-scheme=u:1" });
    ASSERT_TRUE(portal.isReady()) << portal.errorText();
    {
        OpenEditor open;
        EXPECT_TRUE(qvplatform::currentPortalWatchState().running);
        ASSERT_TRUE(open.paletteBecomes([](const auto& p) { return p.dark; }));
        onMessageThread([&] {
            EXPECT_TRUE(open.editor->systemAppearance.dark);
            EXPECT_EQ(open.editor->lookAndFeel.findColour(juce::ResizableWindow::backgroundColourId).getARGB(), 0xFF0C0D10u);
        });

        ASSERT_TRUE(portal.set(appearance, "contrast", "u:1"));
        ASSERT_TRUE(open.paletteBecomes([](const auto& p) { return p.dark && p.increaseContrast; }));
        ASSERT_TRUE(portal.set(appearance, "color-scheme", "u:2"));
        ASSERT_TRUE(open.paletteBecomes([](const auto& p) { return ! p.dark && p.increaseContrast; }));
        ASSERT_TRUE(portal.set(appearance, "reduced-motion", "u:1"));
        ASSERT_TRUE(open.paletteBecomes([](const auto& p) { return p.reduceMotion; }));
        onMessageThread([&] { EXPECT_EQ(open.editor->lookAndFeel.palette.hairline.getARGB(), 0x30000000u); });

        // A mode the user fixed is kept whatever the desktop says.
        onMessageThread([&] { open.editor->applyAppearanceMode(AppearanceMode::Dark); });
        const auto before = qvplatform::currentPortalWatchState().changes;
        ASSERT_TRUE(portal.set(appearance, "color-scheme", "u:2"));
        ASSERT_TRUE(portal.set(appearance, "reduced-motion", "u:0"));
        ASSERT_TRUE(qvtest::waitFor([&] { return qvplatform::currentPortalWatchState().changes >= before + 2; }, 10000));
        // What the watch posted for those has reached the editor.
        letMessageLoopRun(50);
        onMessageThread([&] {
            EXPECT_TRUE(open.editor->lookAndFeel.palette.dark);
            EXPECT_TRUE(open.editor->lookAndFeel.palette.reduceMotion);  // the snapshot was not taken again
        });
        // Back to Auto: the desktop's current settings show.
        onMessageThread([&] { open.editor->applyAppearanceMode(AppearanceMode::Auto); });
        ASSERT_TRUE(open.paletteBecomes([](const auto& p) { return ! p.dark && ! p.reduceMotion && p.increaseContrast; }));
    }
    // Closing the last editor stops following the desktop.
    EXPECT_FALSE(qvplatform::currentPortalWatchState().running);
}

TEST_F(PortalSession, APortalThatNeverAnswersLeavesTheEditorLight)
{
    // The last portal seen said dark: that is where the next editor starts.
    {
        qvtest::FakePortal dark(bus, false, { std::string(appearance) + "/color-scheme=u:1" });
        ASSERT_TRUE(dark.isReady()) << dark.errorText();
        OpenEditor open;
        ASSERT_TRUE(open.paletteBecomes([](const auto& p) { return p.dark; }));
    }
    qvtest::FakePortal portal(bus, true, { std::string(appearance) + "/color-scheme=u:1" });
    ASSERT_TRUE(portal.isReady()) << portal.errorText();
    // The editor opens while the portal holds its calls (the constructor does not wait for it)...
    OpenEditor open;
    // ...and once the calls have timed out it shows no preference: light.
    ASSERT_TRUE(qvtest::waitFor([] { return qvplatform::currentPortalWatchState().settled; }, 10000));
    ASSERT_TRUE(open.paletteBecomes([](const auto& p) { return ! p.dark; }));
    onMessageThread([&] { EXPECT_FALSE(open.editor->systemAppearance.dark); });
}

TEST_F(PortalSession, ABusThatNeverAnswersTheConnectLeavesTheEditorLightAndItsCloseImmediate)
{
    using Clock = std::chrono::steady_clock;
    auto msSince = [](Clock::time_point began) { return std::chrono::duration<double, std::milli>(Clock::now() - began).count(); };
    // The last portal seen said dark; and the first editor of a process pays for what the
    // framework sets up once, which is none of the bus's doing.
    {
        qvtest::FakePortal dark(bus, false, { std::string(appearance) + "/color-scheme=u:1" });
        ASSERT_TRUE(dark.isReady()) << dark.errorText();
        OpenEditor open;
        ASSERT_TRUE(open.paletteBecomes([](const auto& p) { return p.dark; }));
    }
    // Each editor beside one whose bus refuses at once (no socket at its path): what an editor
    // costs to open and close on this machine at this moment is in both, and a loaded machine
    // stalls one round or another, never all. The best of the rounds beside the wedged bus is
    // within a few times the best beside the refusing one (a wait on the bus would last the
    // portal's time-out at least, or for ever).
    const std::string refusing = "unix:path=/tmp/qv-no-bus-" + std::to_string(::getpid());
    for (const auto& kind : qvtest::UnansweringBus::kinds())
    {
        SCOPED_TRACE(kind.name);
        auto wedged = kind.make();
        ASSERT_FALSE(wedged.address().empty()) << wedged.error();
        double bestOpenMs[2] = { 1.0e9, 1.0e9 }, bestCloseMs[2] = { 1.0e9, 1.0e9 }; // refusing, wedged
        for (int editorNumber = 0; editorNumber < 6; ++editorNumber)
        {
            const int round = editorNumber / 2, beside = editorNumber % 2; // three rounds of the two
            SCOPED_TRACE(round);
            SCOPED_TRACE(beside == 1 ? "beside the wedged bus" : "beside a refusing bus");
            ::setenv("DBUS_SESSION_BUS_ADDRESS", beside == 1 ? wedged.address().c_str() : refusing.c_str(), 1);
            double openMs = 0.0;
            double closeMs = 0.0;
            std::unique_ptr<QuorvinPluginAudioProcessor> processor;
            QuorvinPluginAudioProcessorEditor* editor = nullptr;
            onMessageThread([&] { processor = std::make_unique<QuorvinPluginAudioProcessor>(); });
            onMessageThread([&] {
                const auto began = Clock::now();
                editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
                openMs = msSince(began);
                editor->stopTimer();
            });
            ASSERT_NE(editor, nullptr);
            EXPECT_TRUE(qvplatform::currentPortalWatchState().running);
            ASSERT_TRUE(qvtest::waitFor([] { return qvplatform::currentPortalWatchState().settled; }, 10000));
            EXPECT_FALSE(qvplatform::currentPortalWatchState().connected);
            bool light = false;
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (! light && Clock::now() < deadline)
            {
                onMessageThread([&] { light = ! editor->lookAndFeel.palette.dark && ! editor->systemAppearance.dark; });
                if (! light)
                    letMessageLoopRun(10);
            }
            EXPECT_TRUE(light) << "the editor stayed dark";
            onMessageThread([&] {
                const auto began = Clock::now();
                delete editor;
                closeMs = msSince(began);
                processor.reset();
            });
            EXPECT_FALSE(qvplatform::currentPortalWatchState().running);
            bestOpenMs[beside] = std::min(bestOpenMs[beside], openMs);
            bestCloseMs[beside] = std::min(bestCloseMs[beside], closeMs);
            std::printf("    %s, editor %d: opened in %.1f ms, closed in %.1f ms\n",
                        beside == 1 ? kind.name : "a bus that refuses at once", round + 1, openMs, closeMs);
        }
        EXPECT_LT(bestOpenMs[1], std::max(100.0, 3.0 * bestOpenMs[0])) << "the wedged bus held up the editor's open";
        EXPECT_LT(bestCloseMs[1], std::max(100.0, 3.0 * bestCloseMs[0])) << "the wedged bus held up the editor's close";
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
}
