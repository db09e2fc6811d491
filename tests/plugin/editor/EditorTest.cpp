// The editor window in-process (under our own Xvfb): size rules, tabs and their
// layout, header and footer, the appearance following, the processor's engine client
// rules on editor creation and the settings it pushes into an open editor.

#include "GuiTestMain.h"

#include "enginelink/EngineLifecycleManager.h"
#include "editor/PluginEditor.h"
#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

using qvtest::letMessageLoopRun;
using qvtest::onMessageThread;

namespace
{
// Opens the real processor and editor on the message thread and compares the editor's members,
// bounds and painted pixels with fixed expectations. Most tests go through this fixture: a prepare
// step changes the processor before the editor exists, then blocks run by onMessageThread() read
// and drive the editor. Changes that travel through posted messages need letMessageLoopRun()
// between two such blocks. The environment variable for the appearance and the engine lifecycle
// manager are shared by the whole process, so tests clear the one and compare the other with its
// value at the start.
struct EditorFixture
{
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    QuorvinPluginAudioProcessorEditor* editor = nullptr;

    /** Builds a processor, lets prepare() set it up, then opens its editor as a host does. */
    explicit EditorFixture(const std::function<void(QuorvinPluginAudioProcessor&)>& prepare = {})
    {
        // prepare() runs between the two constructions, so the editor's constructor already sees
        // the sizes, modes and takes that a test put into the processor.
        onMessageThread([&] {
            processor = std::make_unique<QuorvinPluginAudioProcessor>();
            if (prepare)
                prepare(*processor);
            editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
        });
    }

    ~EditorFixture()
    {
        // The editor goes first because its base class reports its end to the processor, which
        // must still exist. A null editor is fine here, since delete ignores it.
        onMessageThread([&] {
            delete editor;
            processor.reset();
        });
    }
};

// The id doubles as the title. The creation time matters to the footer tests, which expect it as
// the "Latest" clock time.
Take takeAt(const juce::String& id, int64_t createdAtMs)
{
    Take t;
    t.takeId = id;
    t.title = id;
    t.createdAtMs = createdAtMs;
    return t;
}

// Replaces the system's look with a comma-separated word list, or removes it when words is null.
// The editor notices the change at its next poll or refreshAppearance(), not at this call. The
// variable outlives the test, so a test that sets it clears it again at its end.
void setAppearanceWords(const char* words)
{
    if (words == nullptr)
        ::unsetenv("QUORVIN_APPEARANCE");
    else
        ::setenv("QUORVIN_APPEARANCE", words, 1);
}

juce::Colour pixel(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y);
}

/** Equal within the renderer's rounding of a blend. */
::testing::AssertionResult blendedAs(juce::Colour got, juce::Colour background, juce::Colour overlay)
{
    const auto want = background.overlaidWith(overlay);
    const int d[] = { got.getRed() - want.getRed(), got.getGreen() - want.getGreen(), got.getBlue() - want.getBlue() };
    // Two steps per colour channel are allowed; alpha is not compared.
    for (const int x : d)
        if (std::abs(x) > 2)
            return ::testing::AssertionFailure() << got.toDisplayString(false) << " vs " << want.toDisplayString(false);
    return ::testing::AssertionSuccess();
}
} // namespace

TEST(EditorWindow, InitialSizeFromTheSavedSize)
{
    struct Case
    {
        int savedWidth, savedHeight, width, height;
    };
    // Each axis is treated by itself: zero or less means the default (1120 or 700), other values
    // are clamped to 960..2560 and 620..1600. So { -5, 900 } opens at 1120 x 900, and { 500, 0 }
    // at 960 x 700.
    const Case cases[] = {
        { 0, 0, 1120, 700 },    { 3000, 400, 2560, 620 }, { 1280, 800, 1280, 800 },
        { -5, 900, 1120, 900 }, { 500, 0, 960, 700 },     { 960, 620, 960, 620 },
    };
    for (const auto& c : cases)
    {
        // The saved size has to be in the processor before the editor is built, as it decides the
        // initial bounds.
        EditorFixture f([&](QuorvinPluginAudioProcessor& p) {
            p.editorWidth = c.savedWidth;
            p.editorHeight = c.savedHeight;
        });
        onMessageThread([&] {
            // A failed ASSERT returns from this lambda and not from the test, so the loop goes on
            // with the next case.
            ASSERT_NE(f.editor, nullptr);
            EXPECT_EQ(f.editor->getWidth(), c.width) << c.savedWidth << " x " << c.savedHeight;
            EXPECT_EQ(f.editor->getHeight(), c.height) << c.savedWidth << " x " << c.savedHeight;
            EXPECT_TRUE(f.editor->isResizable());
            auto* limits = f.editor->getConstrainer();
            ASSERT_NE(limits, nullptr);
            EXPECT_EQ(limits->getMinimumWidth(), 960);
            EXPECT_EQ(limits->getMinimumHeight(), 620);
            EXPECT_EQ(limits->getMaximumWidth(), 2560);
            EXPECT_EQ(limits->getMaximumHeight(), 1600);
        });
    }
}

TEST(EditorWindow, ResizingStoresOnlySizesWithinTheLimits)
{
    EditorFixture f;
    onMessageThread([&] {
        struct Case
        {
            int width, height, storedWidth, storedHeight;
        };
        // The rows build on each other: the second and third expect the 960 x 620 left by the
        // first. The limits are not symmetric. A size below either minimum is dropped whole, while
        // 3000 x 2000 is stored cut down to 2560 x 1600.
        const Case cases[] = {
            { 960, 620, 960, 620 },
            { 959, 700, 960, 620 },   // too narrow: nothing stored
            { 1500, 619, 960, 620 },  // too low: nothing stored
            { 3000, 2000, 2560, 1600 },
            { 1300, 900, 1300, 900 },
        };
        for (const auto& c : cases)
        {
            // setSize() does not consult the constrainer, so sizes outside the limits really reach
            // resized(), as they would from a host that ignores them.
            f.editor->setSize(c.width, c.height);
            EXPECT_EQ(f.processor->editorWidth.load(), c.storedWidth) << c.width << " x " << c.height;
            EXPECT_EQ(f.processor->editorHeight.load(), c.storedHeight) << c.width << " x " << c.height;
        }
        // The stored size goes into the host state.
        juce::MemoryBlock state;
        f.processor->getStateInformation(state);
        // JUCE's binary form of XML puts 8 bytes (a marker and the length) before the text and a
        // zero byte after it, so the text is the size less 9.
        const auto text = juce::String::fromUTF8(static_cast<const char*>(state.getData()) + 8, static_cast<int>(state.getSize()) - 9);
        EXPECT_TRUE(text.contains("editorWidth=\"1300\" editorHeight=\"900\""));
    });
}

TEST(EditorWindow, FirstPageDependsOnTheTakeList)
{
    {
        EditorFixture empty;
        onMessageThread([&] {
            EXPECT_EQ(empty.editor->currentTab, 0);
            EXPECT_TRUE(empty.editor->connectTab.isVisible());
            EXPECT_FALSE(empty.editor->takesTab.isVisible());
        });
    }
    EditorFixture one([](QuorvinPluginAudioProcessor& p) {
        // With the thread stopped and no editor open yet, the list is changed here without taking
        // its lock.
        p.takeLibrary.stopThread(2000);  // the list is the test's own
        p.takeLibrary.takes.push_back(takeAt("a", 0));
    });
    onMessageThread([&] {
        EXPECT_EQ(one.editor->currentTab, 1);
        EXPECT_TRUE(one.editor->takesTab.isVisible());
        // The editor holds its own copy of the list, filled while it was being built.
        EXPECT_EQ(one.editor->takes.size(), 1u);
    });
}

TEST(EditorWindow, TabsShowOnePageAndMarkTheirButton)
{
    EditorFixture f;
    onMessageThread([&] {
        auto& e = *f.editor;
        const juce::Component* pages[] = { &e.connectTab, &e.takesTab, &e.liveMicTab, &e.settingsTab, &e.remoteTab };
        const char* titles[] = { "Connect", "Takes", "Live Mic", "Settings", "Remote Session" };
        // Settings shows an icon without text, so its name is found in the tooltip and the page
        // title instead.
        const char* texts[] = { "Connect", "Takes", "Live Mic", "", "Remote Session" };
        const char* icons[] = { "connect", "takes", "live", "settings", "remote" };
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_EQ(pages[i]->getTitle(), titles[i]);
            EXPECT_EQ(e.tabButtons[static_cast<size_t>(i)].getButtonText(), texts[i]);
            EXPECT_EQ(e.tabButtons[static_cast<size_t>(i)].getProperties()["icon"].toString(), icons[i]);
            EXPECT_EQ(styleOf(e.tabButtons[static_cast<size_t>(i)]), i == 3 ? "icon" : "tab");
            EXPECT_EQ(e.tabButtons[static_cast<size_t>(i)].getTooltip(), titles[i]);
            // Tabs do not take the keyboard focus on a click; the focus test at the end relies on
            // this.
            EXPECT_FALSE(e.tabButtons[static_cast<size_t>(i)].getMouseClickGrabsKeyboardFocus());
        }
        for (int selected = 0; selected < 5; ++selected)
        {
            e.selectTab(selected);
            EXPECT_EQ(e.currentTab, selected);
            // All five pages and buttons are checked after each selection, which also proves that
            // the page selected before was hidden and its button unmarked.
            for (int i = 0; i < 5; ++i)
            {
                EXPECT_EQ(pages[i]->isVisible(), i == selected);
                EXPECT_EQ(isActive(e.tabButtons[static_cast<size_t>(i)]), i == selected);
            }
        }
    });
}

TEST(EditorWindow, ClickingATabSelectsIt)
{
    EditorFixture f;
    onMessageThread([&] { f.editor->tabButtons[2].triggerClick(); });
    // triggerClick() posts the click as a message, so the tab changes once the loop has run and
    // not inside the block above.
    letMessageLoopRun();
    onMessageThread([&] { EXPECT_EQ(f.editor->currentTab, 2); });
}

TEST(EditorWindow, PageFadesInUnlessMotionIsReduced)
{
    // With the variable unset no reduce-motion word is left over from elsewhere, so the first half
    // really sees a fade.
    setAppearanceWords(nullptr);
    EditorFixture f;
    onMessageThread([&] {
        auto& e = *f.editor;
        e.selectTab(2);
        // The animation advances on a timer, which cannot run while this block occupies the
        // message thread; the alpha is still at its starting value.
        EXPECT_EQ(e.liveMicTab.getAlpha(), 0.0f);  // the fade has begun
        e.setSize(1200, 800);                        // a resize ends it at full alpha
        EXPECT_EQ(e.liveMicTab.getAlpha(), 1.0f);

        setAppearanceWords("reduce-motion");
        // The variable alone changes nothing in an open editor; this call makes it read the words
        // at once instead of at the next poll.
        e.refreshAppearance();
        e.selectTab(4);
        EXPECT_EQ(e.remoteTab.getAlpha(), 1.0f);
        setAppearanceWords(nullptr);
    });
}

TEST(EditorLayout, HeaderTabsAndPages)
{
    EditorFixture f;
    onMessageThread([&] {
        auto& e = *f.editor;
        e.setSize(1120, 700);
        const auto font = QuorvinTheme::font(14.0f, QuorvinTheme::Weight::Medium);
        // The settings button is placed from the right edge, 20 pixels in, and not in the row of
        // the other four. That is why the loops below skip index 3.
        EXPECT_EQ(e.tabButtons[3].getBounds(), juce::Rectangle<int>(1120 - 56, 10, 36, 36));
        int x = 188;
        for (const int i : { 0, 1, 2, 4 })
        {
            const auto& b = e.tabButtons[static_cast<size_t>(i)];
            // Text width plus 52 for the icon and padding. The font must be the one the layout
            // measures with, or every later x drifts.
            const int width = font.getStringWidth(b.getButtonText()) + 52;
            EXPECT_EQ(b.getBounds(), juce::Rectangle<int>(x, 0, width, 56)) << b.getButtonText();
            x += width + 4;
        }
        // The page lies between the 56 high header and the 28 high footer with a margin of 16 on
        // all sides: y is 56 + 16 = 72 and the height 584.
        const juce::Rectangle<int> pageArea(16, 72, 1120 - 32, 700 - 56 - 28 - 32);
        for (const juce::Component* page : { static_cast<juce::Component*>(&e.connectTab), static_cast<juce::Component*>(&e.remoteTab) })
            EXPECT_EQ(page->getBounds(), pageArea);

        // A window narrower than the limits (a host that ignores them): the tabs share
        // what is left after x 188, down to zero.
        e.setSize(400, 620);
        int remaining = 400 - 188;
        int right = 188;
        for (const int i : { 0, 1, 2, 4 })
        {
            const auto& b = e.tabButtons[static_cast<size_t>(i)];
            const int wanted = font.getStringWidth(b.getButtonText()) + 52;
            EXPECT_EQ(b.getWidth(), std::min(wanted, remaining)) << b.getButtonText();
            EXPECT_GE(b.getX(), right);
            right = b.getRight();
            // The gap of 4 is also limited by what is left. With 212 remaining, a tab of 100
            // leaves 212 - 100 - 4 = 108; a tab that uses everything leaves 0, and the ones after
            // it get no width.
            remaining = std::max(remaining - b.getWidth() - std::min(remaining - b.getWidth(), 4), 0);
        }
        EXPECT_LE(right, 400);
    });
}

TEST(EditorLayout, FooterItems)
{
    EditorFixture f;
    onMessageThread([&] {
        auto& e = *f.editor;
        // Months count from 0, so this is 2 January. It is built as local time, which makes 13:05
        // the expected text in every time zone.
        const auto local = juce::Time(2024, 0, 2, 13, 5, 0, 0, true).toMilliseconds();
        struct Case
        {
            bool connected;
            juce::StringArray routes;
            int takes;
            bool autoLoad;
            juce::StringArray expected;
        };
        // The cases cover the singular "1 take", the "Latest" item that is absent from an empty
        // list, a connected engine without routes, and two routes of which the first is shown. A
        // route without a label gets "Host".
        const Case cases[] = {
            { false, {}, 0, true, { "Engine not running", "0 takes", "Auto-load on" } },
            { false, {}, 1, false, { "Engine not running", "1 take", "Auto-load off", "Latest 13:05" } },
            { true, {}, 2, true, { "Local engine on port 8080", "2 takes", "Auto-load on", "Latest 13:05" } },
            { true, { "Wi-Fi: 192.168.1.20", "USB Cable: 172.20.10.2" }, 0, true, { "Wi-Fi  192.168.1.20:8080", "0 takes", "Auto-load on" } },
            { true, { "10.0.0.7" }, 0, true, { "Host  10.0.0.7:8080", "0 takes", "Auto-load on" } },
        };
        for (const auto& c : cases)
        {
            e.engineConnected = c.connected;
            e.routes = c.routes;
            e.takes.clear();
            for (int i = 0; i < c.takes; ++i)
                e.takes.push_back(takeAt("t" + juce::String(i), local - i * 60000));
            f.processor->autoLoad.store(c.autoLoad);
            EXPECT_EQ(e.footerItems(), c.expected) << c.expected.joinIntoString(" | ");
        }
    });
}

TEST(EditorLayout, StatusPillColourAndPlace)
{
    EditorFixture f;
    onMessageThread([&] {
        auto& e = *f.editor;
        const auto& p = e.lookAndFeel.palette;
        struct Case
        {
            bool connected;
            const char* text;
            juce::Colour colour;
        };
        // Offline, the exact text "Starting Engine..." gives the warning colour and the other
        // texts give danger, including the same words in lower case.
        const Case cases[] = {
            { true, "Engine Connected", p.success },      { false, "Starting Engine...", p.warning },
            { false, "Engine Unavailable", p.danger },    { false, "Not requested", p.danger },
            { false, "Stopping Engine...", p.danger },    { false, "starting engine...", p.danger },
        };
        for (const auto& c : cases)
        {
            e.engineConnected = c.connected;
            e.engineStateText = c.text;
            EXPECT_EQ(e.statusPillColour().getARGB(), c.colour.getARGB()) << c.text;
            // The pill grows with its text and keeps its right end 12 pixels left of the settings
            // button. Its y of 15 centres the 26 high pill in the 56 high header.
            const int width = QuorvinTheme::font(12.0f, QuorvinTheme::Weight::Medium).getStringWidth(c.text) + 34;
            EXPECT_EQ(e.statusPillBounds(), juce::Rectangle<int>(e.tabButtons[3].getX() - width - 12, 15, width, 26)) << c.text;
        }
    });
}

TEST(EditorPaint, BandsAndBackgroundUseThePalette)
{
    for (const auto mode : { AppearanceMode::Light, AppearanceMode::Dark })
    {
        // A fixed mode is set before the editor opens, so the system's look has no say in which
        // palette is painted.
        EditorFixture f([mode](QuorvinPluginAudioProcessor& p) { p.appearanceMode = mode; });
        onMessageThread([&] {
            auto& e = *f.editor;
            const auto& p = e.lookAndFeel.palette;
            EXPECT_EQ(p.dark, mode == AppearanceMode::Dark);
            // At scale 1 a pixel of the snapshot has the same coordinates as the point in the
            // editor, so layout numbers can be used directly.
            const auto shot = e.createComponentSnapshot(e.getLocalBounds(), true, 1.0f);
            EXPECT_EQ(pixel(shot, 100, 300).getARGB(), p.background.getARGB());  // beside the Connect page's card
            // x 175 lies in the header left of the first tab, which starts at 188, so the bare
            // surface colour is visible there.
            EXPECT_EQ(pixel(shot, 175, 20).getARGB(), p.surface.getARGB());
            // Row 55 is the last of the header and row 672 = 700 - 28 the first of the footer. The
            // hairline is translucent over the surface, hence the comparison with a blend.
            EXPECT_TRUE(blendedAs(pixel(shot, 175, 55), p.surface, p.hairline));
            EXPECT_EQ(pixel(shot, 600, 690).getARGB(), p.surface.getARGB());
            EXPECT_TRUE(blendedAs(pixel(shot, 600, 672), p.surface, p.hairline));
            EXPECT_EQ(pixel(shot, 23, 17).getARGB(), juce::Colours::white.getARGB());  // the logo plate
            // The status pill at its place, tinted with the state's colour.
            const auto pill = e.statusPillBounds();
            const auto dot = pixel(shot, pill.getX() + 14, pill.getCentreY());
            EXPECT_EQ(dot.getARGB(), e.statusPillColour().getARGB());
        });
    }
}

TEST(EditorAppearance, AutoModeFollowsTheSystemWithinThirtyTicks)
{
    setAppearanceWords(nullptr);
    EditorFixture f;
    onMessageThread([&] {
        auto& e = *f.editor;
        EXPECT_FALSE(e.lookAndFeel.palette.dark);
        EXPECT_EQ(e.settingsTab.appearanceMode, AppearanceMode::Auto);
        EXPECT_TRUE(isActive(e.settingsTab.autoButton));

        // Ticks one at a time until the palette shows the system's look (dark or light); the
        // number of ticks it took, or 0 when sixty were not enough.
        const auto ticksUntilShown = [&e](bool dark) {
            for (int n = 1; n <= 60; ++n)
            {
                // The callback is called by hand. The editor's own timer cannot add ticks in
                // between, because this block holds the message thread.
                e.timerCallback();
                if (e.lookAndFeel.palette.dark == dark)
                    return n;
            }
            return 0;
        };
        // From wherever the editor's own timer left the count: within thirty ticks.
        setAppearanceWords("dark,increase-contrast");
        // The count at this point is unknown, as real ticks may have passed since the editor
        // opened; hence a range here and an exact 30 in the two checks further down.
        const int first = ticksUntilShown(true);
        EXPECT_GE(first, 1);
        EXPECT_LE(first, 30);
        EXPECT_TRUE(e.lookAndFeel.palette.dark);
        EXPECT_TRUE(e.lookAndFeel.palette.increaseContrast);
        EXPECT_TRUE(e.systemAppearance.dark);
        // The look-and-feel's colour table has to be rebuilt along with the palette, or JUCE's own
        // widgets would keep the light colours.
        EXPECT_EQ(e.lookAndFeel.findColour(juce::ResizableWindow::backgroundColourId).getARGB(), 0xFF0C0D10u);
        // Right after the poll that saw it, the next change waits for the thirtieth tick.
        setAppearanceWords("increase-contrast");
        // Thirty exactly, not fewer: the poll that saw the last change restarted the count.
        EXPECT_EQ(ticksUntilShown(false), 30);
        setAppearanceWords("dark,increase-contrast");
        EXPECT_EQ(ticksUntilShown(true), 30);

        // A fixed mode does not follow the system.
        e.applyAppearanceMode(AppearanceMode::Light);
        EXPECT_FALSE(e.lookAndFeel.palette.dark);
        EXPECT_EQ(f.processor->appearanceMode.load(), AppearanceMode::Light);
        EXPECT_TRUE(isActive(e.settingsTab.lightButton));
        EXPECT_FALSE(isActive(e.settingsTab.autoButton));
        EXPECT_TRUE(e.settingsTab.lightButton.getToggleState());
        setAppearanceWords(nullptr);
        // Thirty ticks cover a full poll interval from whatever count the editor is at, so a poll
        // that ignored the fixed mode would show up here.
        for (int i = 0; i < 30; ++i)
            e.timerCallback();
        EXPECT_FALSE(e.lookAndFeel.palette.dark);
        EXPECT_TRUE(e.lookAndFeel.palette.increaseContrast);  // the snapshot was not read again
        // The engine state text follows the lifecycle manager every 30 ticks.
        EXPECT_EQ(e.engineStateText, EngineLifecycleManager::instance().getSnapshot().stateText);
    });
}

TEST(EditorEngineClient, OpeningTheEditorCountsOnceThenAsksForARetry)
{
    auto& manager = EngineLifecycleManager::instance();
    // The manager is one object for the whole process and others may be counted already, so the
    // checks are relative to this number.
    const int before = manager.clients.load();
    {
        EditorFixture f;
        // Opening the editor made the processor a client, although prepareToPlay() has not been
        // called.
        EXPECT_EQ(manager.clients.load(), before + 1);
        EXPECT_TRUE(f.processor->engineLeaseHeld.load());
        // The manager's worker takes a retry request at once; what stays is its not-before
        // time, moved to the moment of the request.
        const auto steadyNow = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
        };
        const int64_t wishedBefore = manager.getNotBeforeMs();
        // The times have millisecond resolution. A retry made within the same millisecond would
        // store an equal value and fail the strict comparison below, so the clock must first move
        // past the old one.
        while (steadyNow() <= wishedBefore)
            std::this_thread::yield();
        onMessageThread([&] {
            // The old editor has to go first, because createEditorIfNeeded() returns an editor
            // that is still open. The pointer is cleared so that the fixture cannot delete it
            // twice.
            delete f.editor;
            f.editor = nullptr;
            f.editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(f.processor->createEditorIfNeeded());
        });
        // The count belongs to the processor and not to the window, so a second opening does not
        // raise it.
        EXPECT_EQ(manager.clients.load(), before + 1);
        EXPECT_GT(manager.getNotBeforeMs(), wishedBefore);
        // Preparing after the editor made it a client adds nothing.
        onMessageThread([&] { f.processor->prepareToPlay(48000.0, 512); });
        EXPECT_EQ(manager.clients.load(), before + 1);
    }
    // The processor gave its place back when the fixture was destroyed at the end of the block.
    EXPECT_EQ(manager.clients.load(), before);
}

TEST(EditorSync, RestoredSettingsReachAnOpenEditorWithoutWritingBack)
{
    setAppearanceWords(nullptr);
    EditorFixture f;
    onMessageThread([&] {
        const juce::String xml = "<QUORVIN_SETTINGS autoLoad=\"0\" appearanceMode=\"dark\" liveMicGainDb=\"-20\" liveMicMonitor=\"1\" "
                                 "liveMicMuted=\"1\" liveMicSafe=\"0\"/>";
        // The state goes through the same binary form a host would hand back, so parsing is tested
        // along with the update.
        juce::MemoryBlock block;
        juce::AudioProcessor::copyXmlToBinary(*juce::parseXML(xml), block);
        f.processor->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
    });
    // The controls are checked after the loop has run, since an open editor is updated by message
    // and not inside setStateInformation().
    letMessageLoopRun();
    onMessageThread([&] {
        auto& e = *f.editor;
        EXPECT_EQ(e.liveMicTab.gainSlider.getValue(), -20.0);
        EXPECT_TRUE(e.liveMicTab.monitorToggle.getToggleState());
        EXPECT_TRUE(e.liveMicTab.muteToggle.getToggleState());
        EXPECT_FALSE(e.liveMicTab.safeToggle.getToggleState());
        EXPECT_FALSE(e.settingsTab.autoLoadToggle.getToggleState());
        EXPECT_TRUE(e.lookAndFeel.palette.dark);
        EXPECT_EQ(e.settingsTab.appearanceMode, AppearanceMode::Dark);
        EXPECT_TRUE(isActive(e.settingsTab.darkButton));
        // Setting the slider must not send a different value back to the processor; -20 has an
        // exact float form, so the plain comparison holds.
        EXPECT_EQ(f.processor->liveMic.gainDb.load(), -20.0f);
    });
}

TEST(EditorSync, TakeListChangesReachTheFooter)
{
    EditorFixture f([](QuorvinPluginAudioProcessor& p) { p.takeLibrary.stopThread(2000); });  // the list is the test's own
    onMessageThread([&] {
        EXPECT_EQ(f.editor->footerItems()[1], "0 takes");
        {
            // The editor is open now, so the list is changed under its lock. The lock is released
            // before the change message is sent.
            const std::lock_guard<std::recursive_mutex> lock(f.processor->takeLibrary.lock);
            f.processor->takeLibrary.takes.push_back(takeAt("new", juce::Time::currentTimeMillis()));
        }
        // The push alone does not alter the footer, which counts the editor's own copy. This
        // message makes the editor fetch the list, and it is delivered later, from the message
        // loop.
        f.processor->takeLibrary.sendChangeMessage();
    });
    letMessageLoopRun(50);
    letMessageLoopRun();
    onMessageThread([&] { EXPECT_EQ(f.editor->footerItems()[1], "1 take"); });
}

namespace
{
/** The text box a slider draws its value in. */
juce::Label* valueBox(juce::Slider& slider)
{
    // JUCE keeps the value text in a Label that is a direct child of the slider. A slider without
    // a text box gives null, which the caller asserts against.
    for (auto* child : slider.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            return label;
    return nullptr;
}
} // namespace

TEST(EditorControls, ValueBoxesShowTheProcessorsValuesFromTheFirstPaint)
{
    // A host builds the instance, may restore a state, and opens the editor much later:
    // nothing the processor does on its own refreshes the editor after it opens.
    struct Case
    {
        const char* name;
        const char* state;
        const char* mode;
        const char* gainText;
    };
    // The mode column works as a flag: a non-null entry selects dark. The state column is restored
    // as a host would do it, and -12.0 dB is the gain of an instance without one.
    const Case cases[] = {
        { "fresh, light", nullptr, nullptr, "-12.0 dB" },
        { "fresh, dark", nullptr, "dark", "-12.0 dB" },
        { "restored", "<QUORVIN_SETTINGS liveMicGainDb=\"-20\" appearanceMode=\"light\"/>", nullptr, "-20.0 dB" },
    };
    setAppearanceWords(nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The fixture is not used here because it opens the editor at once; this test has to let
        // the message loop run between the two constructions.
        std::unique_ptr<QuorvinPluginAudioProcessor> processor;
        onMessageThread([&] {
            processor = std::make_unique<QuorvinPluginAudioProcessor>();
            if (c.mode != nullptr)
                processor->appearanceMode = AppearanceMode::Dark;
            if (c.state != nullptr)
            {
                juce::MemoryBlock block;
                juce::AudioProcessor::copyXmlToBinary(*juce::parseXML(c.state), block);
                processor->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
            }
        });
        letMessageLoopRun(100);  // the processor's own updates are done before the editor exists
        onMessageThread([&] {
            // The editor belongs to this block and is destroyed at its end, before the processor
            // is reset in the block below.
            std::unique_ptr<juce::AudioProcessorEditor> opened(processor->createEditorIfNeeded());
            auto* editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(opened.get());
            ASSERT_NE(editor, nullptr);
            const auto& p = editor->lookAndFeel.palette;
            // One slider from each of two pages, checked before either page is selected, so the
            // colours and font must have been set while the editor was built.
            for (auto* slider : { &editor->liveMicTab.gainSlider, &editor->remoteTab.musicLevelSlider })
            {
                auto* box = valueBox(*slider);
                ASSERT_NE(box, nullptr);
                EXPECT_EQ(box->findColour(juce::Label::textColourId).getARGB(), p.textSecondary.getARGB());
                EXPECT_EQ(box->getFont().getTypefaceName(), QuorvinTheme::monoFont(12.5f).getTypefaceName());
                EXPECT_EQ(box->getFont().getHeight(), 12.5f);
            }
            EXPECT_EQ(valueBox(editor->liveMicTab.gainSlider)->getText(), c.gainText);

            // The value is drawn: the box holds pixels that stand out from the card under it.
            editor->selectTab(2);
            // selectTab() starts the fade at alpha 0, and the snapshot would then hold no visible
            // text. Full alpha is set by hand, as no timer runs inside this block.
            editor->liveMicTab.setAlpha(1.0f);
            LiveMicStatusData connected;
            connected.engineConnected = true;  // the monitor controls show from here on
            editor->liveMicTab.updateStatus(connected);
            auto* box = valueBox(editor->liveMicTab.gainSlider);
            // The snapshot is taken from the editor and not from the box, so it contains the card
            // behind the text as well.
            const auto shot = editor->createComponentSnapshot(editor->getLocalArea(box, box->getLocalBounds()), true, 1.0f);
            // The corner pixel lies outside the digits and serves as the background colour.
            const auto card = shot.getPixelAt(1, 1);
            int inked = 0;
            for (int y = 0; y < shot.getHeight(); ++y)
                for (int x = 0; x < shot.getWidth(); ++x)
                {
                    const auto c = shot.getPixelAt(x, y);
                    // The differences of the three channels are added up: 30 in each makes 90 and
                    // is not counted, 31 in each makes 93 and is.
                    if (std::abs(c.getRed() - card.getRed()) + std::abs(c.getGreen() - card.getGreen()) + std::abs(c.getBlue() - card.getBlue()) > 90)
                        ++inked;
                }
            EXPECT_GT(inked, 20);
        });
        onMessageThread([&] { processor.reset(); });
    }
}

TEST(EditorFocus, AFocusRingFollowsTheKeysAndAClickLeavesNoneBehind)
{
    EditorFixture f;
    onMessageThread([&] {
        auto& e = *f.editor;
        e.setTopLeftPosition(20, 20);
        // Key and mouse events enter through a native window, so the editor needs one of its own
        // here; without it getPeer() returns null.
        e.addToDesktop(0);
        e.setVisible(true);
        auto* peer = e.getPeer();
        ASSERT_NE(peer, nullptr);
        // Gives null both when nothing has the focus and when its holder is not a button, such as
        // the editor itself.
        const auto focusedButton = [] { return dynamic_cast<juce::Button*>(juce::Component::getCurrentlyFocusedComponent()); };

        // The window gains the input focus as a host activates it: the editor holds it,
        // no control does, so no ring is drawn.
        peer->handleFocusGain();
        EXPECT_TRUE(e.hasKeyboardFocus(false));
        EXPECT_EQ(focusedButton(), nullptr);

        // Tab moves the focus into the controls (a ring where it lands), Shift-Tab back.
        peer->handleKeyPress(juce::KeyPress(juce::KeyPress::tabKey));
        auto* keyed = focusedButton();
        ASSERT_NE(keyed, nullptr);
        EXPECT_TRUE(e.isParentOf(keyed));

        // A click on a tab selects it; the button the keys had focused loses the focus.
        const auto click = [&](juce::Component& target) {
            // The peer expects positions relative to its own component, the editor, so the centre
            // of the target is converted first.
            const auto at = e.getLocalPoint(&target, target.getLocalBounds().getCentre()).toFloat();
            const auto time = juce::Time::currentTimeMillis();
            peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys::leftButtonModifier,
                                   juce::MouseInputSource::defaultPressure, 0.0f, time);
            // The same position without a pressed button is the release. Both events are handled
            // directly, so the click is complete when the lambda returns.
            peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys(),
                                   juce::MouseInputSource::defaultPressure, 0.0f, time + 10);
        };
        auto& liveTab = e.tabButtons[2];
        // If Tab had landed on this very button, the click could not show that another control
        // loses the focus.
        ASSERT_NE(keyed, &liveTab);
        click(liveTab);
        EXPECT_EQ(e.currentTab, 2);
        EXPECT_FALSE(keyed->hasKeyboardFocus(false));
        EXPECT_EQ(focusedButton(), nullptr);
        for (auto& b : e.tabButtons)
            EXPECT_FALSE(b.hasKeyboardFocus(false)) << b.getTooltip();

        // The focus leaves with the window, and no ring stays.
        peer->handleKeyPress(juce::KeyPress(juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0));
        ASSERT_NE(focusedButton(), nullptr);
        peer->handleFocusLoss();
        EXPECT_EQ(juce::Component::getCurrentlyFocusedComponent(), nullptr);
        // Takes the native window away again before the fixture deletes the editor.
        e.removeFromDesktop();
    });
}
