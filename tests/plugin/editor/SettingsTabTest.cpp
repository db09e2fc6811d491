// The Settings page on its own: layout, the Retry rule, the segment buttons and what
// its controls call.

#include "takes/TakeLibrary.h"
#include "editor/theme/QuorvinLookAndFeel.h"
#include "editor/SettingsTab.h"

#include <gtest/gtest.h>

namespace
{
using R = juce::Rectangle<int>;
}

// Both columns are 456 wide with a gap of 16, so 456 + 16 + 456 fills the 928. Each card's height
// is its rows plus 8: 72 + 8 for one tall row, 2 * 56 + 8 = 120 for support, 4 * 56 + 8 = 232 for
// the engine. A changed row height therefore moves every card below it in the left column.
TEST(SettingsTab, LayoutAtFullHeight)
{
    SettingsTab tab;
    tab.setBounds(0, 0, 928, 600);
    EXPECT_EQ(R(0, 26, 456, 80), tab.generalCardBounds);
    EXPECT_EQ(R(0, 152, 456, 80), tab.appearanceCardBounds);
    EXPECT_EQ(R(0, 278, 456, 120), tab.supportCardBounds);
    EXPECT_EQ(R(472, 26, 456, 232), tab.engineCardBounds);
    // Rows sit 20 in from the card's sides and 4 below its top: 456 - 40 = 416 and 26 + 4 = 30.
    EXPECT_EQ(R(20, 30, 416, 72), tab.autoLoadToggle.getBounds());
    EXPECT_EQ(436, tab.segmentBounds.getRight());
    // Controls end at the row's right edge, 436, and are centred in its height: (72 - 34) / 2 = 19
    // puts the segment at y 175.
    EXPECT_EQ(R(436 - 228, 156 + (72 - 34) / 2, 228, 34), tab.segmentBounds);
    // Three buttons of 74 plus the 3 pixel inset on both sides make the 228 of the segment, so
    // they must touch without gaps.
    EXPECT_EQ(R(tab.segmentBounds.getX() + 3, tab.segmentBounds.getY() + 3, 74, 28), tab.autoButton.getBounds());
    EXPECT_EQ(tab.autoButton.getRight(), tab.lightButton.getX());
    EXPECT_EQ(tab.lightButton.getRight(), tab.darkButton.getX());
    for (const auto& row : { tab.statusRowBounds, tab.computerRowBounds, tab.portRowBounds, tab.recordingsRowBounds })
        EXPECT_EQ(56, row.getHeight());
    EXPECT_EQ(R(492, 30, 416, 56), tab.statusRowBounds);
    EXPECT_EQ(R(908 - 76, 30 + 13, 76, 30), tab.retryButton.getBounds());
    EXPECT_EQ(R(908 - 88, tab.recordingsRowBounds.getY() + 13, 88, 30), tab.openFolderButton.getBounds());
    EXPECT_EQ(R(436 - 160, tab.libraryRowBounds.getY() + 13, 160, 30), tab.copyDiagnosticsButton.getBounds());
    EXPECT_EQ(R(436 - 160 - 8 - 144, tab.libraryRowBounds.getY() + 13, 144, 30), tab.rescanButton.getBounds());
}

// The support card starts at 278, so a page 300 high leaves it 22 pixels. The engine card ends at
// 26 + 232 = 258 and keeps its full height.
TEST(SettingsTab, LayoutWhenLow)
{
    SettingsTab tab;
    tab.setBounds(0, 0, 928, 300);
    EXPECT_EQ(22, tab.supportCardBounds.getHeight());
    EXPECT_EQ(232, tab.engineCardBounds.getHeight());
    EXPECT_EQ(56, tab.recordingsRowBounds.getHeight());
}

TEST(SettingsTab, RetryShowsOnlyWhenTheEngineIsDownAndNotStarting)
{
    struct Case
    {
        bool connected;
        const char* stateText;
        bool retry;
    };
    // Being disconnected is not enough: the starting text hides Retry so that a start under way is
    // not asked for again. An unknown or empty text counts as down.
    for (const auto& c : { Case { false, "Engine Unavailable", true }, Case { false, "Starting Engine...", false },
                           Case { true, "Engine Connected", false }, Case { false, "Not requested", true }, Case { false, "", true } })
    {
        SettingsTab tab;
        tab.setEngineInfo(c.connected, "Studio", 9000, "/music", c.stateText);
        EXPECT_EQ(c.retry, tab.retryButton.isVisible()) << c.stateText;
        EXPECT_EQ("Studio", tab.desktopName);
        EXPECT_EQ(9000, tab.port);
    }
    // A tab that has been told nothing about the engine hides Retry, although a disconnected
    // report with an empty text shows it. It also falls back to the library's default folder.
    SettingsTab fresh;
    EXPECT_FALSE(fresh.retryButton.isVisible());
    EXPECT_EQ(TakeLibrary::defaultDirectory().getFullPathName(), fresh.shownRecordingsFolder());
    EXPECT_TRUE(fresh.shownRecordingsFolder().endsWith("Quorvin/Recordings"));
}

TEST(SettingsTab, SegmentsAndControlsCallTheEditor)
{
    SettingsTab tab;
    std::vector<AppearanceMode> modes;
    std::vector<bool> autoLoads;
    int retries = 0, opens = 0, rescans = 0, copies = 0;
    // Without callbacks nothing fails.
    tab.darkButton.onClick();
    tab.retryButton.onClick();
    tab.onAppearanceChanged = [&](AppearanceMode m) { modes.push_back(m); };
    tab.onAutoLoadChanged = [&](bool on) { autoLoads.push_back(on); };
    tab.onRetryEngine = [&] { ++retries; };
    tab.onOpenFolder = [&] { ++opens; };
    tab.onRescanLibrary = [&] { ++rescans; };
    tab.onCopyDiagnostics = [&] { ++copies; };

    // Calling onClick directly runs the handler at once; triggerClick would post a message, and
    // this test runs no message loop.
    tab.lightButton.onClick();
    EXPECT_EQ(AppearanceMode::Light, tab.appearanceMode);
    EXPECT_TRUE(isActive(tab.lightButton));
    EXPECT_TRUE(tab.lightButton.getToggleState());
    EXPECT_FALSE(isActive(tab.darkButton));
    tab.lightButton.onClick();  // the active segment applies again
    tab.darkButton.onClick();
    // The Dark click made before the callbacks were set is not in the list, so three entries
    // account for exactly the clicks since then.
    EXPECT_EQ((std::vector<AppearanceMode> { AppearanceMode::Light, AppearanceMode::Light, AppearanceMode::Dark }), modes);

    tab.setAppearanceMode(AppearanceMode::Auto);  // shows only
    EXPECT_EQ(3u, modes.size());
    EXPECT_TRUE(isActive(tab.autoButton));

    // Without a notification the toggle does not call onClick itself, so the call below is the one
    // that reports the new state, false.
    tab.autoLoadToggle.setToggleState(false, juce::dontSendNotification);
    tab.autoLoadToggle.onClick();
    tab.retryButton.onClick();
    tab.openFolderButton.onClick();
    tab.rescanButton.onClick();
    tab.copyDiagnosticsButton.onClick();
    EXPECT_EQ(std::vector<bool> { false }, autoLoads);
    EXPECT_EQ(1, retries);
    EXPECT_EQ(1, opens);
    EXPECT_EQ(1, rescans);
    EXPECT_EQ(1, copies);
    EXPECT_EQ("Keep the newest phone recording loaded for preview and drag.", tab.autoLoadToggle.getProperties()["description"].toString());
    EXPECT_EQ("segment", styleOf(tab.autoButton));
    EXPECT_EQ("primary", styleOf(tab.retryButton));
}
