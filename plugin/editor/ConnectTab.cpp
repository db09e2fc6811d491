/*
 * Lays out and paints a page with two states: an offline card while the engine is not connected,
 * or a pairing card with a QR code beside a details card. After its fields change, refresh()
 * brings the page up to date: it sets which buttons show, lays out again and repaints if the
 * fields differ from those last painted in full. resized() stores the card bounds that the paint
 * methods read. Both sides step through the same row heights, so a height changed in one must be
 * changed in the other. Clicks leave through callbacks.
 */
#include "editor/ConnectTab.h"

#include "editor/theme/LogoAssets.h"
#include "editor/theme/QuorvinLookAndFeel.h"
#include "editor/theme/QuorvinTheme.h"

#include <algorithm>

using QuorvinTheme::Weight;

namespace
{
// updateVisibility() compares engineStateText with this, so the wording is part of the logic: if
// the two texts differ, the retry button shows while the engine is still starting.
const char* const startingText = "Starting Engine...";

/** Takes height min(rest, want) off the top of a running cut; returns the taken row. */
juce::Rectangle<int> cut(int x, int& y, int width, int& rest, int want)
{
    // With 10 left and 40 wanted, the row is 10 high and nothing remains. Later rows then get no
    // height, so a page that is too low loses its last rows instead of running past the card.
    const int h = std::min(rest, want);
    const juce::Rectangle<int> row(x, y, width, std::max(h, 0));
    y += h;
    rest -= h;
    return row;
}
} // namespace

ConnectTab::ConnectTab()
{
    // The callbacks are looked up at the click, so they may be set after construction or left
    // empty.
    refreshButton.onClick = [this] {
        if (onRefresh)
            onRefresh();
    };
    copyButton.onClick = [this] {
        if (onCopyPairingInfo)
            onCopyPairingInfo();
    };
    retryButton.onClick = [this] {
        if (onRetryEngine)
            onRetryEngine();
    };
    // The id is read at the click, so the decision goes to the request held at that moment, and to
    // none if it has been cleared.
    approveButton.onClick = [this] {
        if (onPairingDecision && pendingRequestId.isNotEmpty())
            onPairingDecision(pendingRequestId, true);
    };
    rejectButton.onClick = [this] {
        if (onPairingDecision && pendingRequestId.isNotEmpty())
            onPairingDecision(pendingRequestId, false);
    };

    setStyle(refreshButton, "secondary", "refresh");
    setStyle(copyButton, "secondary", "copy");
    setStyle(retryButton, "primary", "refresh");
    setStyle(approveButton, "primary", nullptr);
    setStyle(rejectButton, "secondary", nullptr);

    refreshButton.setTooltip("Reload the pairing code and network routes");
    copyButton.setTooltip("Copy the pairing details for manual entry");

    // addChildComponent() leaves the buttons invisible; updateVisibility() then shows those that
    // fit the state.
    for (auto* button : { &refreshButton, &copyButton, &retryButton, &approveButton, &rejectButton })
        addChildComponent(*button);
    updateVisibility();
}

ConnectTab::~ConnectTab() = default;

// Splits at the first colon that is followed by a space: "Wi-Fi: laptop" gives "Wi-Fi" and
// "laptop". A colon without a space does not count, so "laptop:80" stays whole and gets the label
// "Host".
std::pair<juce::String, juce::String> ConnectTab::splitRoute(const juce::String& route)
{
    const int separator = route.indexOf(": ");
    if (separator < 0)
        return { "Host", route };
    return { route.substring(0, separator), route.substring(separator + 2) };
}

void ConnectTab::updateVisibility()
{
    refreshButton.setVisible(engineConnected);
    copyButton.setVisible(engineConnected);
    const bool pending = engineConnected && pendingRequestId.isNotEmpty();
    approveButton.setVisible(pending);
    rejectButton.setVisible(pending);
    retryButton.setVisible(! engineConnected && engineStateText != startingText);
}

void ConnectTab::resized()
{
    // Cleared first, so that cards which do not belong to the present state are left with empty
    // bounds.
    pairingCardBounds = {};
    detailsCardBounds = {};
    offlineCardBounds = {};
    requestCardBounds = {};
    qrBounds = {};

    const int W = getWidth();
    const int H = getHeight();

    if (! engineConnected)
    {
        const int cw = std::min(W, 520);
        offlineCardBounds = { (W - cw) / 2, (H - 320) / 2, cw, 320 };
        // The button ends 288 below the card's top, which leaves the same 32 of padding at the
        // bottom that paintOffline() keeps at the other edges.
        retryButton.setBounds(offlineCardBounds.getX() + (cw - 168) / 2, offlineCardBounds.getY() + 256, 168, 32);
        return;
    }

    // Both forms give 420 at a width of 1050, so the card does not jump there; from 1500 on it
    // stays at 600.
    const int P = W < 1050 ? 420 : std::min(2 * W / 5, 600);
    // On a narrow page the pairing card takes everything: at a width of 400, L is 400 and both the
    // gap and the details card are 0 wide.
    const int L = std::min(W, P);
    pairingCardBounds = { 0, 0, L, H };
    const int G = std::min(W - L, 16);
    detailsCardBounds = { L + G, 0, W - L - G, H };

    const int IW = std::max(L - 40, 0);
    int rest = std::max(H - 40, 0);
    int y = 20;
    cut(20, y, IW, rest, 40);
    cut(20, y, IW, rest, 16);
    const int Y0 = y;

    // The buttons sit at the bottom and get their height before the QR code does. For a card 420
    // wide, IW is 380: 120 for refresh, a gap of 8 and 252 for copy.
    const int B = std::min(rest, 32);
    const int buttonY = Y0 + rest - B;
    const int R = std::min(IW, 120);
    const int g = std::min(IW - R, 8);
    refreshButton.setBounds(20, buttonY, R, B);
    copyButton.setBounds(20 + R + g, buttonY, IW - R - g, B);

    // 60 are kept free below the code for the two lines of text that paintPairingCard() hangs
    // under it. At a height of 700, A is 572 and QA 512, so in a card 420 wide the width decides
    // and the square is 380.
    const int A = rest - B;
    const int QA = A - std::min(A, 60);
    const int S = std::min({ QA, IW, 440 });
    qrBounds = { 20 + IW / 2 - S / 2, Y0 + QA / 2 - S / 2, S, S };

    // Without a request the approve and reject buttons are hidden, so their old bounds do no harm.
    if (pendingRequestId.isEmpty())
        return;

    const int DW = std::max(detailsCardBounds.getWidth() - 40, 0);
    // Repeats the first two cuts of paintDetailsCard(), so that the request card begins where that
    // method's running y stands after the header. Only dy and drest matter here; the returned rows
    // are dropped.
    int drest = std::max(H - 40, 0);
    int dy = 20;
    cut(0, dy, DW, drest, 40);
    cut(0, dy, DW, drest, 16);
    const int cardHeight = std::min(drest, 100);
    requestCardBounds = { detailsCardBounds.getX() + 20, dy, DW, cardHeight };

    const int IWr = std::max(DW, 32) - 32;
    const int IHr = std::max(cardHeight, 32) - 32;
    // 232 is both buttons with their gap, 100 + 8 + 124. They are aligned to the right inner edge;
    // where only 200 is free, they stick out by 16 on either side.
    const int strip = std::min(IWr, 232);
    const int gx = requestCardBounds.getX() + 16 + IWr - strip - (232 - strip) / 2;
    const int gy = requestCardBounds.getY() + 16 + (IHr - 32) / 2;
    rejectButton.setBounds(gx, gy, 100, 32);
    approveButton.setBounds(gx + 108, gy, 124, 32);
}

juce::Rectangle<int> ConnectTab::qrImageArea(juce::Rectangle<int> square, const juce::Image& image)
{
    // A whole-number scale keeps all modules of the code the same size. A square of 380 less 20
    // for the margin, with an image 33 wide, gives a factor of 10 and a drawn width of 330. The
    // inner max avoids dividing by zero for an empty image, the outer one keeps the factor at 1 or
    // more.
    const int k = std::max(1, (square.getWidth() - 20) / std::max(1, image.getWidth()));
    const int w = k * image.getWidth();
    const int h = k * image.getHeight();
    return { square.getX() + square.getWidth() / 2 - w / 2, square.getY() + square.getHeight() / 2 - h / 2, w, h };
}

ConnectTab::Shown ConnectTab::currentFields() const
{
    // refresh() and paint() compare this set, so a painted field left out of it causes no repaint
    // when it alone changes.
    return { engineConnected, desktopName,       routes,           port,
             qrImage,         engineStateText,   statusMessage,    pendingRequestId,
             pendingDeviceName, pendingSourceAddress, pendingConnectionMethod };
}

void ConnectTab::refresh()
{
    updateVisibility();
    // The layout depends on the connection and on a pending request as well as on the size, so it
    // is redone here even though the size is unchanged.
    resized();
    if (! painted || ! (*painted == currentFields()))
        repaint();
}

void ConnectTab::paint(juce::Graphics& g)
{
    // Opened before any paint method reads QuorvinTheme::current(), and kept until they have
    // returned.
    const QuorvinTheme::ScopedPalette scope(*this);
    // Only a paint of the whole page shows all the fields; a partial one of other fields
    // than the last whole paint's leaves the page needing a repaint.
    if (g.getClipBounds().contains(getLocalBounds()))
        painted = currentFields();
    else if (painted && ! (*painted == currentFields()))
        painted.reset();
    if (! engineConnected)
    {
        paintOffline(g);
        return;
    }
    QuorvinTheme::drawPanel(g, pairingCardBounds);
    QuorvinTheme::drawPanel(g, detailsCardBounds);
    paintPairingCard(g);
    paintDetailsCard(g);
}

void ConnectTab::paintOffline(juce::Graphics& g)
{
    const auto& p = QuorvinTheme::current();
    const auto card = offlineCardBounds;
    QuorvinTheme::drawPanel(g, card);

    const int ix = card.getX() + 32;
    const int iw = std::max(card.getWidth() - 64, 0);
    int y = card.getY() + 32;
    // The card's height of 320 less 32 at the top and bottom.
    int rest = 256;

    const auto logoRow = cut(ix, y, iw, rest, 56);
    QuorvinLogo::draw(g,
                      juce::Rectangle<float>(static_cast<float>(ix + (iw - 56) / 2), static_cast<float>(logoRow.getY() + (logoRow.getHeight() - 56) / 2),
                                             56.0f, 56.0f),
                      14.0f);
    cut(ix, y, iw, rest, 20);
    const auto titleRow = cut(ix, y, iw, rest, 26);
    g.setColour(p.text);
    g.setFont(QuorvinTheme::font(18.0f, Weight::Bold));
    g.drawFittedText(engineStateText, titleRow, juce::Justification::centred, 1);

    cut(ix, y, iw, rest, 8);
    const auto bodyRow = cut(ix, y, iw, rest, 60);
    if (statusMessage.isEmpty())
    {
        g.setColour(p.textSecondary);
        g.setFont(QuorvinTheme::font(14.0f, Weight::Regular));
        g.drawFittedText("Quorvin runs a small local engine while the plugin is open. Pairing is available as soon as it's ready.", bodyRow,
                         juce::Justification::centredTop, 3);
    }
    else
    {
        g.setColour(p.danger);
        g.setFont(QuorvinTheme::font(14.0f, Weight::Regular));
        g.drawFittedText(statusMessage, bodyRow, juce::Justification::centredTop, 3);
    }
}

void ConnectTab::paintPairingCard(juce::Graphics& g)
{
    const auto& p = QuorvinTheme::current();
    const auto card = pairingCardBounds;
    // The same inset of 20 and header height of 40 that resized() cuts off before it places the
    // code.
    QuorvinTheme::drawPanelHeader(g,
                                  { card.getX() + 20, card.getY() + 20, std::max(card.getWidth() - 40, 0),
                                    std::min(std::max(card.getHeight() - 40, 0), 40) },
                                  "Scan to pair", juce::String::fromUTF8("Quorvin on Android \xe2\x80\xba Connect \xe2\x80\xba Scan QR"));

    // White in a dark palette too: a QR code needs a light margin around it to be read.
    g.setColour(juce::Colours::white);
    g.fillRoundedRectangle(qrBounds.toFloat(), 12.0f);
    if (qrImage.isNull())
    {
        g.setColour(juce::Colour(0xFF8A8B93));
        g.setFont(QuorvinTheme::font(14.0f, Weight::Regular));
        g.drawFittedText("Generating code...", qrBounds, juce::Justification::centred, 1);
    }
    else
    {
        // Low quality means no smoothing between pixels, so the edges of the enlarged modules stay
        // sharp.
        g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
        const auto area = qrImageArea(qrBounds, qrImage);
        g.drawImage(qrImage, area.getX(), area.getY(), area.getWidth(), area.getHeight(), 0, 0, qrImage.getWidth(), qrImage.getHeight());
    }

    const int lineWidth = card.getWidth() - 40;
    // This line and the next end 54 below the code, inside the 60 that resized() keeps free.
    QuorvinTheme::drawEllipsized(g, { card.getX() + 20, qrBounds.getBottom() + 14, lineWidth, 20 },
                                 desktopName.isEmpty() ? juce::String("Quorvin Engine") : desktopName, QuorvinTheme::font(14.0f, Weight::Medium),
                                 p.text, juce::Justification::centred);
    QuorvinTheme::drawEllipsized(g, { card.getX() + 20, qrBounds.getBottom() + 34, lineWidth, 20 },
                                 "Phone and computer must share Wi-Fi, a hotspot, or a USB tether", QuorvinTheme::font(12.5f, Weight::Regular),
                                 p.textSecondary, juce::Justification::centred);
}

void ConnectTab::paintDetailsCard(juce::Graphics& g)
{
    const auto& p = QuorvinTheme::current();
    const auto card = detailsCardBounds;
    const int DX = card.getX() + 20;
    const int DW = std::max(card.getWidth() - 40, 0);
    int y = card.getY() + 20;
    int rest = std::max(card.getHeight() - 40, 0);
    const bool pending = pendingRequestId.isNotEmpty();

    const auto header = cut(DX, y, DW, rest, 40);
    if (pending)
        QuorvinTheme::drawPanelHeader(g, header, "Approve connection", "A phone is asking to connect to this computer.");
    else
        QuorvinTheme::drawPanelHeader(g, header, "Pair your phone", "This computer is discoverable on your local network.");
    cut(DX, y, DW, rest, 16);

    if (! pending)
    {
        QuorvinTheme::drawSectionLabel(g, cut(DX, y, DW, rest, 16), "How to pair");
        cut(DX, y, DW, rest, 8);
        const char* const steps[] = { "Open Quorvin on your Android phone", "Go to Connect and scan the code on the left",
                                      "Approve the request here if Quorvin asks" };
        for (int i = 0; i < 3; ++i)
        {
            const auto row = cut(DX, y, DW, rest, 40);
            const juce::Rectangle<float> circle(static_cast<float>(row.getX()), static_cast<float>(row.getY() + (row.getHeight() - 24) / 2), 24.0f,
                                                24.0f);
            g.setColour(p.accentTint);
            g.fillEllipse(circle);
            g.setColour(p.accent);
            g.setFont(QuorvinTheme::font(12.0f, Weight::Bold));
            g.drawText(juce::String(i + 1), circle, juce::Justification::centred, false);
            const int gap = std::min(DW - 24, 14);
            QuorvinTheme::drawEllipsized(g, row.withTrimmedLeft(24 + gap), steps[i], QuorvinTheme::font(14.0f, Weight::Regular), p.text,
                                         juce::Justification::centredLeft);
        }
        cut(DX, y, DW, rest, 20);
    }
    else
    {
        paintRequestCard(g);
        // The request card was painted at its stored bounds without moving y, so its height is cut
        // off here, with a gap of 24.
        cut(DX, y, DW, rest, requestCardBounds.getHeight() + 24);
    }

    const auto separator = cut(DX, y, DW, rest, 1);
    g.setColour(p.hairline);
    g.fillRect(separator);
    cut(DX, y, DW, rest, 20);

    QuorvinTheme::drawSectionLabel(g, cut(DX, y, DW, rest, 16), "Engine route");
    cut(DX, y, DW, rest, 4);

    const juce::Colour defaultColour;
    QuorvinTheme::drawValueRow(g, cut(DX, y, DW, rest, 36), "Computer", desktopName.isEmpty() ? juce::String("Quorvin Engine") : desktopName,
                               defaultColour, false);
    if (routes.isEmpty())
    {
        QuorvinTheme::drawValueRow(g, cut(DX, y, DW, rest, 36), "Address", "Looking for a network...", p.textTertiary, false);
    }
    else
    {
        // The first route is shown with its label; the row of other routes further down lists only
        // their hosts.
        const auto [label, host] = splitRoute(routes[0]);
        QuorvinTheme::drawValueRow(g, cut(DX, y, DW, rest, 36), label, host, defaultColour, true);
    }
    QuorvinTheme::drawValueRow(g, cut(DX, y, DW, rest, 36), "Port", juce::String(port), defaultColour, true);
    if (routes.size() >= 2)
    {
        juce::StringArray others;
        for (int i = 1; i < routes.size(); ++i)
            others.add(splitRoute(routes[i]).second);
        QuorvinTheme::drawValueRow(g, cut(DX, y, DW, rest, 36), "Other routes", others.joinIntoString(", "), p.textSecondary, true);
    }

    if (statusMessage.isNotEmpty())
    {
        // cut() lowers rest by as much as it raises y, so y + rest is always the card's inner
        // bottom edge, however many rows came before. The box takes only what the rows left over,
        // so in a low card it shrinks instead of covering them.
        const int h = std::min(rest, 44);
        const juce::Rectangle<int> box(DX, y + rest - h, DW, std::max(h, 0));
        // The cast picks the overload that takes 0 to 255, where 0x1A is about a tenth; the float
        // overload expects 0 to 1.
        g.setColour(p.danger.withAlpha(static_cast<juce::uint8>(0x1A)));
        g.fillRoundedRectangle(box.toFloat(), 8.0f);
        QuorvinTheme::drawEllipsized(g, { DX + 14, box.getY(), std::max(DW, 28) - 28, box.getHeight() }, statusMessage,
                                     QuorvinTheme::font(13.0f, Weight::Regular), p.danger, juce::Justification::centredLeft);
    }
}

void ConnectTab::paintRequestCard(juce::Graphics& g)
{
    const auto& p = QuorvinTheme::current();
    const auto card = requestCardBounds;
    g.setColour(p.accent.withAlpha(static_cast<juce::uint8>(p.dark ? 0x14 : 0x0F)));
    g.fillRoundedRectangle(card.toFloat(), 10.0f);
    g.setColour(p.accent.withAlpha(static_cast<juce::uint8>(0x66)));
    // A stroke one pixel wide is centred on its path, so the half-pixel inset puts it on whole
    // pixels inside the card.
    g.drawRoundedRectangle(static_cast<float>(card.getX()) + 0.5f, static_cast<float>(card.getY()) + 0.5f,
                           static_cast<float>(std::max(card.getWidth() - 1, 0)), static_cast<float>(card.getHeight() - 1), 10.0f, 1.0f);

    const int tx = card.getX() + 16;
    // 248 is the button strip of 232 and a gap of 16, which keeps the text clear of the buttons. A
    // card 500 wide leaves 220 for it; one of 280 or less leaves none.
    const int tw = std::max(card.getWidth() - 32, 248) - 248;
    int y = card.getY() + 16;
    // A card at its full height of 100 has 68 inside, and the rows below need 14 + 6 + 22 + 4 + 18
    // = 64.
    int rest = std::max(card.getHeight() - 32, 0);
    QuorvinTheme::drawSectionLabel(g, cut(tx, y, tw, rest, 14), "Pairing request");
    cut(tx, y, tw, rest, 6);
    QuorvinTheme::drawEllipsized(g, cut(tx, y, tw, rest, 22), pendingDeviceName.isEmpty() ? juce::String("Android phone") : pendingDeviceName,
                                 QuorvinTheme::font(16.0f, Weight::Bold), p.text, juce::Justification::centredLeft);
    cut(tx, y, tw, rest, 4);
    const auto detail = "via " + pendingConnectionMethod + " from " + pendingSourceAddress + juce::String::fromUTF8("  \xc2\xb7  ") + "expires in "
                        + juce::String(pendingExpiresInSeconds) + " s";
    QuorvinTheme::drawEllipsized(g, cut(tx, y, tw, rest, 18), detail, QuorvinTheme::font(13.0f, Weight::Regular), p.textSecondary,
                                 juce::Justification::centredLeft);
}

std::unique_ptr<juce::AccessibilityHandler> ConnectTab::createAccessibilityHandler()
{
    // The group role presents the tab to assistive technology as a container for its buttons.
    return std::make_unique<juce::AccessibilityHandler>(*this, juce::AccessibilityRole::group);
}
