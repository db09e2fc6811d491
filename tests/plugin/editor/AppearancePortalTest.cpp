// An open editor in Auto mode follows the desktop's own appearance settings as its portal
// publishes them, at once rather than at its next poll: against a portal of the test's own on
// a private session bus, under a private X server. A portal that never answers leaves the
// editor opening as usual, in the light appearance.

#include "GuiTestMain.h"
#include "FakePortal.h"
#include "PrivateSessionBus.h"
#include "WaitFor.h"

#include "DesktopPortal.h"
#include "core/PluginProcessor.h"
#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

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
