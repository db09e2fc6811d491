// The Connect page on its own: layout at the widths and heights that change it, which
// buttons show in which state, what its buttons call, route splitting and the QR image.

#include "editor/ConnectTab.h"
#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

namespace
{
using R = juce::Rectangle<int>;

// Builds a Connect page without an editor window around it and checks its numbers directly against
// the tab's public fields. The connection flag and pending id go in first, then updateVisibility()
// picks the buttons, and setSize() with an explicit resized() computes the card rectangles from
// that state. The tests that check button visibility and callbacks skip this helper and use a bare
// ConnectTab, because no geometry is involved. Route splitting and the QR helpers are static
// functions and need no page at all.
struct Page
{
    ConnectTab tab;

    Page(bool connected, int w, int h, const juce::String& pendingId = {})
    {
        tab.engineConnected = connected;
        tab.pendingRequestId = pendingId;
        tab.updateVisibility();
        tab.setSize(w, h);
        tab.resized();
    }
};
} // namespace

TEST(ConnectTab, PairingColumnsFollowTheWidth)
{
    struct Case
    {
        int width;
        int left;
    };
    // The expected left widths fit 40 % of the page held between 420 and 600: 1050 gives 420 and
    // 1500 gives 600, so 1049 and 2000 lie just outside that span. At 400 the page is narrower
    // than the minimum and the pairing card takes all of it.
    for (const auto c : { Case { 1049, 420 }, Case { 1050, 420 }, Case { 1500, 600 }, Case { 2000, 600 }, Case { 400, 400 } })
    {
        SCOPED_TRACE(c.width);
        Page page(true, c.width, 600);
        EXPECT_EQ(R(0, 0, c.left, 600), page.tab.pairingCardBounds);
        // The gap shrinks with the space left: at width 400 it is 0, which leaves a details card
        // of zero width instead of a negative one.
        const int gap = std::min(c.width - c.left, 16);
        EXPECT_EQ(R(c.left + gap, 0, c.width - c.left - gap, 600), page.tab.detailsCardBounds);
        EXPECT_TRUE(page.tab.offlineCardBounds.isEmpty());
    }
}

TEST(ConnectTab, QrSquareAndButtonsOfThePairingCard)
{
    Page page(true, 1088, 572);
    // Inner 395 x 532 from (20, 20); content from y 76; buttons at the bottom.
    const int iw = 435 - 40;
    // 476 here: the height less 20 of padding at top and bottom and the 56 above the content. The
    // buttons then start at 76 + 476 - 32 = 520 and end at 552, on the padding line.
    const int rest = 572 - 40 - 56;
    EXPECT_EQ(R(20, 76 + rest - 32, 120, 32), page.tab.refreshButton.getBounds());
    EXPECT_EQ(R(148, 76 + rest - 32, iw - 128, 32), page.tab.copyButton.getBounds());
    const int qa = rest - 32 - 60;
    // The smallest limit wins: qa is 476 - 32 - 60 = 384, below the inner width 395 and the cap
    // 440, so the square is 384 wide and sits at (25, 76).
    const int s = std::min({ qa, iw, 440 });
    EXPECT_EQ(R(20 + iw / 2 - s / 2, 76 + qa / 2 - s / 2, s, s), page.tab.qrBounds);

    // Never above 440 and always square; with no room it shrinks to nothing.
    Page big(true, 2000, 1600);
    EXPECT_EQ(440, big.tab.qrBounds.getWidth());
    EXPECT_EQ(440, big.tab.qrBounds.getHeight());
    // At height 150 the same sum gives 54 - 92 = -38, which has to end as width 0.
    Page low(true, 1088, 150);
    EXPECT_EQ(0, low.tab.qrBounds.getWidth());
}

TEST(ConnectTab, RequestCardAndItsButtons)
{
    Page none(true, 1088, 572);
    EXPECT_TRUE(none.tab.requestCardBounds.isEmpty());

    Page page(true, 1088, 572, "req-1");
    const auto details = page.tab.detailsCardBounds;
    const R card(details.getX() + 20, 76, details.getWidth() - 40, 100);
    EXPECT_EQ(card, page.tab.requestCardBounds);
    const int iwr = card.getWidth() - 32;
    // 232 is reject 100, gap 8 and approve 124, so the pair is aligned to the right: gx is 820 and
    // approve ends at 1052, 16 inside the card.
    const int gx = card.getX() + 16 + iwr - 232;
    EXPECT_EQ(R(gx, card.getY() + 16 + (68 - 32) / 2, 100, 32), page.tab.rejectButton.getBounds());
    EXPECT_EQ(R(gx + 108, card.getY() + 34, 124, 32), page.tab.approveButton.getBounds());
    EXPECT_EQ(card.getRight() - 16, page.tab.approveButton.getRight());
}

TEST(ConnectTab, OfflineCardIsCentred)
{
    Page page(false, 1088, 572);
    EXPECT_EQ(R((1088 - 520) / 2, (572 - 320) / 2, 520, 320), page.tab.offlineCardBounds);
    EXPECT_EQ(R(284 + (520 - 168) / 2, 126 + 256, 168, 32), page.tab.retryButton.getBounds());
    EXPECT_TRUE(page.tab.pairingCardBounds.isEmpty());
    EXPECT_TRUE(page.tab.qrBounds.isEmpty());

    // The width is cut to the page but the height stays 320, so centring gives (200 - 320) / 2 =
    // -60 and the card overhangs equally above and below.
    Page narrow(false, 400, 200);
    EXPECT_EQ(R(0, -60, 400, 320), narrow.tab.offlineCardBounds);
}

TEST(ConnectTab, ButtonsShowByState)
{
    struct Case
    {
        const char* name;
        bool connected;
        const char* stateText;
        const char* pendingId;
        bool refreshAndCopy, decision, retry;
    };
    // Offline, retry is hidden for the exact text "Starting Engine..." alone; another case or an
    // empty text shows it. A pending id brings up the decision buttons just when the engine is
    // connected.
    const Case cases[] = {
        { "starting", false, "Starting Engine...", "", false, false, false },
        { "unavailable", false, "Engine Unavailable", "", false, false, true },
        { "not requested", false, "Not requested", "", false, false, true },
        { "empty state text", false, "", "", false, false, true },
        { "starting in other case", false, "starting engine...", "", false, false, true },
        { "stored request while offline", false, "Engine Unavailable", "req", false, false, true },
        { "connected", true, "Engine Connected", "", true, false, false },
        { "request pending", true, "Engine Connected", "req", true, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConnectTab tab;
        tab.engineConnected = c.connected;
        tab.engineStateText = c.stateText;
        tab.pendingRequestId = c.pendingId;
        tab.updateVisibility();
        EXPECT_EQ(c.refreshAndCopy, tab.refreshButton.isVisible());
        EXPECT_EQ(c.refreshAndCopy, tab.copyButton.isVisible());
        EXPECT_EQ(c.decision, tab.approveButton.isVisible());
        EXPECT_EQ(c.decision, tab.rejectButton.isVisible());
        EXPECT_EQ(c.retry, tab.retryButton.isVisible());
    }
}

TEST(ConnectTab, DecisionButtonsCallOnlyWithARequest)
{
    ConnectTab tab;
    std::vector<std::pair<juce::String, bool>> calls;
    tab.approveButton.onClick();  // no callback yet: nothing happens
    tab.onPairingDecision = [&](const juce::String& id, bool approved) { calls.emplace_back(id, approved); };
    // The callback is set now but the id is still empty, so these two clicks test the second
    // condition by itself.
    tab.approveButton.onClick();
    tab.rejectButton.onClick();
    EXPECT_TRUE(calls.empty());
    tab.pendingRequestId = "req-7";
    tab.rejectButton.onClick();
    // The first decision leaves pendingRequestId in place, which is why this click still reports
    // req-7.
    tab.approveButton.onClick();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(std::make_pair(juce::String("req-7"), false), calls[0]);
    EXPECT_EQ(std::make_pair(juce::String("req-7"), true), calls[1]);
}

TEST(ConnectTab, RouteSplitting)
{
    using P = std::pair<juce::String, juce::String>;
    EXPECT_EQ(P("Wi-Fi", "192.168.1.20"), ConnectTab::splitRoute("Wi-Fi: 192.168.1.20"));
    EXPECT_EQ(P("Host", "10.0.0.2"), ConnectTab::splitRoute("10.0.0.2"));
    // The cut is at the first separator, so later ones stay in the address.
    EXPECT_EQ(P("A", "b: c"), ConnectTab::splitRoute("A: b: c"));
    EXPECT_EQ(P("Network", ""), ConnectTab::splitRoute("Network: "));
}

TEST(ConnectTab, QrImageIsOnePixelPerModuleWithAQuietZone)
{
    const auto small = QuorvinPluginAudioProcessorEditor::makeQrImage("1");
    // The smallest QR symbol has 21 modules a side; two white modules on each edge make 25.
    EXPECT_EQ(25, small.getWidth());
    EXPECT_EQ(25, small.getHeight());
    for (int i = 0; i < 25; ++i)
    {
        for (const int edge : { 0, 1, 23, 24 })
        {
            EXPECT_EQ(juce::Colours::white, small.getPixelAt(i, edge));
            EXPECT_EQ(juce::Colours::white, small.getPixelAt(edge, i));
        }
    }
    // The finder pattern's corner module is dark.
    EXPECT_EQ(juce::Colours::black, small.getPixelAt(2, 2));

    // A text too long for any version fails instead of drawing something else.
    EXPECT_ANY_THROW(QuorvinPluginAudioProcessorEditor::makeQrImage(juce::String::repeatedString("x", 3000)));
}

TEST(ConnectTab, QrImageScalesByWholeModules)
{
    const juce::Image image(juce::Image::ARGB, 37, 37, true);
    // Seven pixels per module give 7 x 37 = 259. Eight would give 296 and still fit in 300, so the
    // expected area also keeps a margin free inside the square.
    EXPECT_EQ(R(300 / 2 - 259 / 2, 300 / 2 - 259 / 2, 259, 259), ConnectTab::qrImageArea(R(0, 0, 300, 300), image));
    // Too small a square draws the image at its own size, centred.
    EXPECT_EQ(R(20 - 18, 20 - 18, 37, 37), ConnectTab::qrImageArea(R(0, 0, 40, 40), image));
}
