/*
 * Lays out and paints the settings page and passes its button clicks to optional callbacks.
 * resized() works out every card and row rectangle and stores it in members, and paint() only
 * reads them, so a change to a size usually has to be made in both. setEngineInfo() and
 * setAppearanceMode() store new state and ask for a repaint without a new layout, because no
 * rectangle depends on that state. The constructor marks no theme segment as active; that happens
 * once setAppearanceMode() has run.
 */
#include "editor/SettingsTab.h"

#include "takes/TakeLibrary.h"
#include "editor/theme/QuorvinLookAndFeel.h"
#include "editor/theme/QuorvinTheme.h"

#include <algorithm>
#include <array>

using QuorvinTheme::Weight;

namespace
{
// Compared by value with engineStateText, so it has to stay identical to that member's initial
// text and to what callers pass. A mismatch would show Retry and the danger colour during startup.
const char* const startingText = "Starting Engine...";

/** Takes height min(rest, want) off the top of a running cut; returns the taken row. */
juce::Rectangle<int> cut(int x, int& y, int width, int& rest, int want)
{
    // Once the space is used up, later rows get height 0 at the point where it ran out. With a
    // page height of 150, the cuts 26, 80 and 20 leave 24, so the next cut of 26 gets 24 and the
    // Appearance card gets 0.
    const int h = std::max(std::min(rest, want), 0);
    const juce::Rectangle<int> row(x, y, width, h);
    y += h;
    rest -= h;
    return row;
}

/** A rectangle inset by dx at the sides and dy at top and bottom, never below zero size. */
juce::Rectangle<int> inset(juce::Rectangle<int> r, int dx, int dy)
{
    // Only the size is clamped; the origin moves by dx and dy even when nothing is left inside.
    return { r.getX() + dx, r.getY() + dy, std::max(r.getWidth() - 2 * dx, 0), std::max(r.getHeight() - 2 * dy, 0) };
}

/** A title above a description. */
void drawDescribedRow(juce::Graphics& g, juce::Rectangle<int> r, const juce::String& title, const juce::String& description)
{
    const auto& p = QuorvinTheme::current();
    const int h = r.getHeight();
    // The title sits at the bottom of the upper half and the description at the top of the lower
    // half, 3 pixels apart. In a row 56 high, the title takes 0 to 27 and the description 30 to
    // 56.
    const int t = h / 2;
    QuorvinTheme::drawEllipsized(g, { r.getX(), r.getY(), r.getWidth(), std::max(t - 1, 0) }, title, QuorvinTheme::font(14.0f, Weight::Medium),
                                 p.text, juce::Justification::bottomLeft);
    QuorvinTheme::drawEllipsized(g, { r.getX(), r.getY() + t + 2, r.getWidth(), std::max(h - t - 2, 0) }, description,
                                 QuorvinTheme::font(12.5f, Weight::Regular), p.textSecondary, juce::Justification::topLeft);
}
} // namespace

SettingsTab::SettingsTab()
{
    // The callback is tested at click time, so the owner may assign it after construction, and an
    // unset one is skipped; calling an empty std::function would throw.
    retryButton.onClick = [this] {
        if (onRetryEngine)
            onRetryEngine();
    };
    openFolderButton.onClick = [this] {
        if (onOpenFolder)
            onOpenFolder();
    };
    rescanButton.onClick = [this] {
        if (onRescanLibrary)
            onRescanLibrary();
    };
    copyDiagnosticsButton.onClick = [this] {
        if (onCopyDiagnostics)
            onCopyDiagnostics();
    };
    autoLoadToggle.onClick = [this] {
        // The toggle has already flipped when onClick runs, so this passes the new state.
        if (onAutoLoadChanged)
            onAutoLoadChanged(autoLoadToggle.getToggleState());
    };
    autoLoadToggle.getProperties().set("description", "Keep the newest phone recording loaded for preview and drag.");

    setStyle(retryButton, "primary", nullptr);
    setStyle(openFolderButton, "secondary", "folder");
    setStyle(rescanButton, "secondary", "refresh");
    setStyle(copyDiagnosticsButton, "secondary", "copy");

    // Added without being made visible, which matches the initial "Starting Engine..." state;
    // setEngineInfo() decides later when it appears.
    addChildComponent(retryButton);
    for (juce::Component* child : std::initializer_list<juce::Component*> { &openFolderButton, &rescanButton, &copyDiagnosticsButton, &autoLoadToggle })
        addAndMakeVisible(*child);

    const std::array<std::pair<juce::TextButton*, AppearanceMode>, 3> segments { {
        { &autoButton, AppearanceMode::Auto },
        { &lightButton, AppearanceMode::Light },
        { &darkButton, AppearanceMode::Dark },
    } };
    // Paired with segments by index, so both lists must keep the same order.
    const char* const texts[] = { "Auto", "Light", "Dark" };
    for (size_t i = 0; i < segments.size(); ++i)
    {
        auto* button = segments[i].first;
        const auto mode = segments[i].second;
        button->setButtonText(texts[i]);
        setStyle(*button, "segment", nullptr);
        button->onClick = [this, mode] {
            // Runs before the callback, so the buttons and appearanceMode already hold the new
            // mode when the owner is told.
            setAppearanceMode(mode);
            if (onAppearanceChanged)
                onAppearanceChanged(appearanceMode);
        };
        addAndMakeVisible(*button);
    }
}

SettingsTab::~SettingsTab() = default;

void SettingsTab::setAppearanceMode(AppearanceMode mode)
{
    appearanceMode = mode;
    const std::array<std::pair<juce::TextButton*, AppearanceMode>, 3> segments { {
        { &autoButton, AppearanceMode::Auto },
        { &lightButton, AppearanceMode::Light },
        { &darkButton, AppearanceMode::Dark },
    } };
    for (const auto& [button, buttonMode] : segments)
    {
        const bool active = mode == buttonMode;
        button->getProperties().set("active", active);
        // With a notification, the segment being switched off would run its own onClick and select
        // its mode again.
        button->setToggleState(active, juce::dontSendNotification);
        button->repaint();
    }
    repaint();
}

void SettingsTab::setEngineInfo(bool connected, const juce::String& name, int enginePort, const juce::String& folder, const juce::String& stateText)
{
    // The engine status arrives once a second; the same values change no pixel.
    if (connected == engineConnected && name == desktopName && enginePort == port && folder == recordingsFolder
        && stateText == engineStateText)
        return;
    engineConnected = connected;
    desktopName = name;
    port = enginePort;
    recordingsFolder = folder;
    engineStateText = stateText;
    // Set before the repaint because paint() checks the button's visibility to decide how wide the
    // status text may be.
    retryButton.setVisible(! engineConnected && engineStateText != startingText);
    repaint();
}

juce::String SettingsTab::shownRecordingsFolder() const
{
    // The default is looked up on each call and not stored, so recordingsFolder stays empty until
    // a folder is reported.
    return recordingsFolder.isNotEmpty() ? recordingsFolder : TakeLibrary::defaultDirectory().getFullPathName();
}

void SettingsTab::resized()
{
    const int W = getWidth();
    const int H = getHeight();
    // Two columns with a 16 pixel gap; an odd pixel goes to the right one. A width of 817 gives
    // 400, 16 and 401.
    const int leftWidth = std::min(W, (W - 16) / 2);
    const int gap = std::min(W - leftWidth, 16);
    const int rightX = leftWidth + gap;
    const int rightWidth = W - leftWidth - gap;

    int y = 0;
    int rest = H;
    // Each 26 pixel strip above a card holds the section label that paint() draws there. The whole
    // left column needs a height of 398.
    cut(0, y, leftWidth, rest, 26);
    generalCardBounds = cut(0, y, leftWidth, rest, 80);
    cut(0, y, leftWidth, rest, 20);
    cut(0, y, leftWidth, rest, 26);
    appearanceCardBounds = cut(0, y, leftWidth, rest, 80);
    cut(0, y, leftWidth, rest, 20);
    cut(0, y, leftWidth, rest, 26);
    supportCardBounds = cut(0, y, leftWidth, rest, 120);

    // The height of 232 is four rows of 56 plus the 4 pixel inset at top and bottom; the top of 26
    // lines up with the General card.
    engineCardBounds = { rightX, 26, rightWidth, std::max(std::min(H - 26, 232), 0) };

    autoLoadToggle.setBounds(inset(generalCardBounds, 20, 4));

    themeRowBounds = inset(appearanceCardBounds, 20, 4);
    // The width of 228 is three buttons of 74 plus a 3 pixel margin at each end; the height of 34
    // is 28 plus the same margins.
    segmentBounds = { themeRowBounds.getRight() - 228, themeRowBounds.getY() + (themeRowBounds.getHeight() - 34) / 2, 228, 34 };
    int segmentX = segmentBounds.getX() + 3;
    for (auto* button : { &autoButton, &lightButton, &darkButton })
    {
        button->setBounds(segmentX, segmentBounds.getY() + 3, 74, 28);
        segmentX += 74;
    }

    const auto engineInner = inset(engineCardBounds, 20, 4);
    int ey = engineInner.getY();
    int erest = engineInner.getHeight();
    statusRowBounds = cut(engineInner.getX(), ey, engineInner.getWidth(), erest, 56);
    computerRowBounds = cut(engineInner.getX(), ey, engineInner.getWidth(), erest, 56);
    portRowBounds = cut(engineInner.getX(), ey, engineInner.getWidth(), erest, 56);
    recordingsRowBounds = cut(engineInner.getX(), ey, engineInner.getWidth(), erest, 56);
    retryButton.setBounds(statusRowBounds.getRight() - 76, statusRowBounds.getY() + (statusRowBounds.getHeight() - 30) / 2, 76, 30);
    openFolderButton.setBounds(recordingsRowBounds.getRight() - 88, recordingsRowBounds.getY() + (recordingsRowBounds.getHeight() - 30) / 2, 88,
                               30);

    const auto supportInner = inset(supportCardBounds, 20, 4);
    int sy = supportInner.getY();
    int srest = supportInner.getHeight();
    versionRowBounds = cut(supportInner.getX(), sy, supportInner.getWidth(), srest, 56);
    libraryRowBounds = cut(supportInner.getX(), sy, supportInner.getWidth(), srest, 56);
    const int buttonY = libraryRowBounds.getY() + (libraryRowBounds.getHeight() - 30) / 2;
    // Space is handed out from the right: Copy Diagnostics first, then the gap, then Rescan
    // Library, which shrinks first. An inner width of 250 gives 160, 8 and 82.
    const int copyWidth = std::min(supportInner.getWidth(), 160);
    const int copyX = libraryRowBounds.getRight() - copyWidth;
    copyDiagnosticsButton.setBounds(copyX, buttonY, copyWidth, 30);
    int remaining = supportInner.getWidth() - copyWidth;
    const int buttonGap = std::min(remaining, 8);
    remaining -= buttonGap;
    const int rescanWidth = std::min(remaining, 144);
    rescanButton.setBounds(copyX - buttonGap - rescanWidth, buttonY, rescanWidth, 30);
}

void SettingsTab::paint(juce::Graphics& g)
{
    // Created before current() is read and kept until paint() ends, since drawDescribedRow() calls
    // current() again.
    const QuorvinTheme::ScopedPalette scope(*this);
    const auto& p = QuorvinTheme::current();

    const std::array<std::pair<const juce::Rectangle<int>*, const char*>, 4> cards { {
        { &generalCardBounds, "General" },
        { &appearanceCardBounds, "Appearance" },
        { &supportCardBounds, "Support" },
        { &engineCardBounds, "Engine & storage" },
    } };
    for (const auto& [card, label] : cards)
    {
        QuorvinTheme::drawSectionLabel(g, { card->getX(), card->getY() - 26, card->getWidth(), 18 }, label);
        QuorvinTheme::drawPanel(g, *card);
    }

    // Leaves out the segment control and a 16 pixel gap so the text cannot run under the buttons.
    drawDescribedRow(g, themeRowBounds.withWidth(std::max(themeRowBounds.getWidth() - segmentBounds.getWidth() - 16, 0)), "Theme",
                     "Auto follows your system appearance.");

    g.setColour(p.well);
    g.fillRoundedRectangle(segmentBounds.toFloat(), 7.0f);
    g.setColour(p.hairline);
    // The half pixel offset centres the 1 pixel stroke on whole pixels, which keeps the straight
    // edges sharp.
    g.drawRoundedRectangle(juce::Rectangle<float>(static_cast<float>(segmentBounds.getX()) + 0.5f, static_cast<float>(segmentBounds.getY()) + 0.5f,
                                                  static_cast<float>(segmentBounds.getWidth() - 1), static_cast<float>(segmentBounds.getHeight() - 1)),
                           7.0f, 1.0f);

    g.setColour(p.hairline);
    // Each line is the top edge of its row, so the first row, status, has none.
    for (const auto* row : { &computerRowBounds, &portRowBounds, &recordingsRowBounds })
        g.fillRect(row->getX(), row->getY(), row->getWidth(), 1);

    // A connected engine gets the success colour whatever the text says; the text only separates
    // starting from failed.
    const auto statusColour = engineConnected ? p.success : (engineStateText == startingText ? p.warning : p.danger);
    // 88 is the Retry button's 76 plus a gap of 12; the recordings row below likewise reserves 100
    // for the 88 wide Open button.
    QuorvinTheme::drawValueRow(g, retryButton.isVisible() ? statusRowBounds.withTrimmedRight(88) : statusRowBounds, "Status", engineStateText,
                               statusColour, false);
    QuorvinTheme::drawValueRow(g, computerRowBounds, "Computer", desktopName.isEmpty() ? juce::String("This computer") : desktopName, juce::Colour(),
                               false);
    QuorvinTheme::drawValueRow(g, portRowBounds, "Port", juce::String(port), juce::Colour(), true);
    drawDescribedRow(g, recordingsRowBounds.withWidth(std::max(recordingsRowBounds.getWidth() - 100, 0)), "Recordings folder",
                     shownRecordingsFolder());

    g.setColour(p.hairline);
    g.fillRect(libraryRowBounds.getX(), libraryRowBounds.getY(), libraryRowBounds.getWidth(), 1);
    QuorvinTheme::drawValueRow(g, versionRowBounds, "Plugin version", QUORVIN_PLUGIN_VERSION, juce::Colour(), true);
    // 320 covers both buttons at full width, 160 and 144, with 8 between them and 8 before the
    // text.
    drawDescribedRow(g, libraryRowBounds.withWidth(std::max(libraryRowBounds.getWidth() - 320, 0)), "Library", "Rescan or share logs");
}

std::unique_ptr<juce::AccessibilityHandler> SettingsTab::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler>(*this, juce::AccessibilityRole::group);
}
