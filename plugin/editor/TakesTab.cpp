/*
 * Lays out and paints a page with a list of takes beside a preview of the loaded one, and turns
 * clicks, row choices and drags into callbacks and processor calls. resized() works out the
 * rectangles that paint() later fills, so a new element needs its space there first. Painting
 * reads takes, loadedTake and playheadSeconds, which no method here assigns; whoever sets them
 * also has to refresh the list and repaint. A row choice passes through selectedRowsChanged(),
 * waits out the debounce and reaches processor.loadTake(), while the preview keeps showing
 * loadedTake until that copy is replaced.
 */
#include "editor/TakesTab.h"

#include "processor/PluginProcessor.h"
#include "editor/theme/QuorvinLookAndFeel.h"
#include "editor/theme/QuorvinTheme.h"

#include <algorithm>
#include <cmath>

using QuorvinTheme::Weight;

namespace
{
// A depth below 1 counts as not recorded and is shown as 16, so no label reads "0-bit".
int shownBitDepth(const Take& take)
{
    return take.bitDepth < 1 ? 16 : take.bitDepth;
}

// The singer's name takes precedence; the transfer label stands in when the name is empty.
juce::String routeText(const Take& take)
{
    return take.singerName.isNotEmpty() ? take.singerName : TakesTab::transferLabel(take);
}

// Takes milliseconds since the Unix epoch and strftime-style codes; juce::Time formats them in the
// machine's own time zone.
juce::String localTime(int64_t ms, const char* format)
{
    return juce::Time(ms).formatted(format);
}

} // namespace

TakesTab::TakesTab(QuorvinPluginAudioProcessor& p) : processor(p), waveform(p.formatManager)
{
    setStyle(playButton, "secondary", "play");
    playButton.setTooltip("Play");
    setStyle(stopButton, "secondary", "stop");
    stopButton.setTooltip("Stop");
    setStyle(revealButton, "secondary", "folder");
    revealButton.setTooltip("Show the WAV file on disk");
    setStyle(rescanButton, "icon", "refresh");
    rescanButton.setTooltip("Rescan the recordings folder");
    setStyle(dragButton, "primary", "drag");
    dragButton.setTooltip("Drag onto a track in your DAW");
    dragButton.setMouseCursor(juce::MouseCursor::DraggingHandCursor);
    // The framework's drag runs only if fileDrag.start() returns false, so one gesture does not
    // start both. The lambda uses fileDrag through this and must not be called after the tab is
    // gone.
    startExternalDrag = [this](const juce::StringArray& files, bool canMove, juce::Component* source) {
        if (! fileDrag.start(*source, files))
            juce::DragAndDropContainer::performExternalDragDropOfFiles(files, canMove, source);
    };

    // The callbacks are tested at click time, not here, so they may be assigned after construction
    // or left empty; calling an empty std::function would throw.
    playButton.onClick = [this] { if (onPlay) onPlay(); };
    stopButton.onClick = [this] { if (onStop) onStop(); };
    revealButton.onClick = [this] { if (onRevealFile) onRevealFile(); };
    rescanButton.onClick = [this] { if (onRescan) onRescan(); };

    // Drags on these two children reach mouseDrag() through this registration. The false leaves
    // out events from their own nested children.
    dragButton.addMouseListener(this, false);
    waveform.addMouseListener(this, false);

    takesList.setName({});
    takesList.setModel(this);
    takesList.setColour(juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
    takesList.setOutlineThickness(0);
    // paintListBoxItem() splits this height into 10 px margins, a 20 px title line and an 18 px
    // detail line.
    takesList.setRowHeight(58);

    for (auto* child : std::initializer_list<juce::Component*> { &waveform, &playButton, &stopButton, &dragButton, &revealButton,
                                                                  &rescanButton, &takesList })
        addAndMakeVisible(*child);
}

// The tab is both listener and model of its own children, which hold plain pointers to it, so it
// detaches before its members are destroyed.
TakesTab::~TakesTab()
{
    dragButton.removeMouseListener(this);
    waveform.removeMouseListener(this);
    takesList.setModel(nullptr);
}

juce::String TakesTab::formatTime(double seconds, bool withTenths)
{
    // Written as a negated test so that NaN also becomes 0; converting NaN to an integer below
    // would be undefined.
    if (! (seconds > 0.0))
        seconds = 0.0;
    if (! withTenths)
    {
        // Truncated, not rounded, so a second shows once it has fully passed: 187.9 gives 187,
        // shown as "3:07".
        const auto s = static_cast<long long>(std::trunc(seconds));
        return juce::String(s / 60) + ":" + juce::String(s % 60).paddedLeft('0', 2);
    }
    // Counting in whole tenths keeps all three parts consistent: 65.57 s gives 655, which splits
    // into 655 / 600 = 1, 65 % 60 = 5 and 655 % 10 = 5, so "1:05.5". 59.99 s stays "0:59.9" and
    // never shows 60 seconds.
    const auto t = static_cast<long long>(std::trunc(seconds * 10.0));
    return juce::String(t / 600) + ":" + juce::String((t / 10) % 60).paddedLeft('0', 2) + "." + juce::String(t % 10);
}

juce::String TakesTab::rateLabel(int32_t sampleRate)
{
    if (sampleRate < 1)
        return "-";
    // Whole kilohertz values drop the decimal: 48000 gives "48 kHz", while 88200 falls through to
    // "88.2 kHz".
    if (sampleRate % 1000 == 0)
        return juce::String(sampleRate / 1000) + " kHz";
    return juce::String(sampleRate / 1000.0, 1) + " kHz";
}

juce::String TakesTab::transferLabel(const Take& take)
{
    // This one value is matched exactly and with its case, before the looser substring tests on
    // the lower-cased text.
    if (take.transferMethod == "remote_p2p")
        return "Remote Session";
    const auto method = take.transferMethod.toLowerCase();
    // Tested before the network names, so a method that mentions both is labelled USB.
    if (method.contains("usb"))
        return "USB";
    // A substring test, so "wlan" matches through "lan" as well.
    if (method.contains("wifi") || method.contains("wi-fi") || method.contains("lan"))
        return "Wi-Fi";
    // An unrecognised method is shown with its stored spelling, not the lower-cased copy.
    if (take.transferMethod.isNotEmpty())
        return take.transferMethod;
    return "Local";
}

// Calls made one after another on the same row lay tags out from left to right: a text 34 px wide
// makes a 50 px pill and takes 56 px with the gap. Reads the current palette, so the caller must
// hold a ScopedPalette.
void TakesTab::drawTag(juce::Graphics& g, juce::Rectangle<int>& row, const juce::String& text, juce::Colour colour)
{
    const auto& palette = QuorvinTheme::current();
    const auto font = QuorvinTheme::font(12.0f, Weight::Medium);
    const int pillWidth = static_cast<int>(std::ceil(font.getStringWidthFloat(text))) + 16;
    const int slotWidth = std::min(pillWidth, row.getWidth());
    const auto slot = row.removeFromLeft(slotWidth);
    row.removeFromLeft(std::min(6, row.getWidth()));

    // Only the left edge and width of row have changed by now, so its top and height still serve
    // to centre the 22 px pill.
    const juce::Rectangle<int> pill(slot.getX() + (slot.getWidth() - pillWidth) / 2, row.getY() + (row.getHeight() - 22) / 2, pillWidth, 22);
    // A fully transparent colour is the caller's sign for a neutral tag. Other colours draw the
    // text at full strength over a faint fill of the same hue.
    const bool neutral = colour.getAlpha() == 0;
    g.setColour(neutral ? palette.control : colour.withAlpha(static_cast<juce::uint8>(0x24)));
    g.fillRoundedRectangle(pill.toFloat(), 6.0f);
    g.setColour(neutral ? palette.textSecondary : colour);
    g.setFont(font);
    g.drawText(text, pill, juce::Justification::centred, false);
}

juce::String TakesTab::describeLoadedTake() const
{
    // An empty takeId is how this class marks that nothing is loaded; paint() uses the same test.
    if (loadedTake.takeId.isEmpty())
        return "No take selected";
    return "Selected take " + loadedTake.title + ", " + rateLabel(loadedTake.sampleRate) + ", " + juce::String(shownBitDepth(loadedTake))
           + "-bit, " + (loadedTake.channels == 2 ? "stereo" : "mono") + ", "
           + formatTime(static_cast<double>(loadedTake.durationMs / 1000), false);
}

std::unique_ptr<juce::AccessibilityHandler> TakesTab::createAccessibilityHandler()
{
    // The page is just a container to assistive technology; the buttons and the list have handlers
    // of their own.
    return std::make_unique<juce::AccessibilityHandler>(*this, juce::AccessibilityRole::group);
}

void TakesTab::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    // The fixed and the proportional width meet at 1080 (1080 / 3 = 360), so the list does not
    // jump there. 1200 gives 400, and from 1440 upwards it stays at 480.
    int listWidth = w < 1080 ? 360 : std::min(w / 3, 480);
    // From here on each part takes at most what is left, so a tiny window yields empty rectangles,
    // not negative ones: at width 300 the list takes it all and the gap and preview get 0.
    listWidth = std::min(listWidth, w);
    listPanel = { 0, 0, listWidth, h };
    const int gap = std::min(w - listWidth, 16);
    previewPanel = { listWidth + gap, 0, w - listWidth - gap, h };

    listHeader = { 20, 20, std::max(listWidth - 40, 0), std::min(std::max(h - 40, 0), 40) };
    // Lines up with the header's right edge: for a 360 px list the button spans 308 to 340, and
    // the header ends at 20 + 320 = 340.
    rescanButton.setBounds(std::max(listWidth - 40, 0) - 12, 24, 32, 32);

    // Starts 8 px below the 40 px header. The max with 8 before subtracting 8 keeps the height
    // from going negative.
    takesList.setBounds(listPanel.getX() + 8, listPanel.getY() + 68, std::max(listPanel.getWidth() - 16, 0),
                        std::max(listPanel.getHeight() - 68, 8) - 8);
    emptyArea = takesList.getBounds();

    const int x0 = previewPanel.getX() + 20;
    const int y0 = previewPanel.getY() + 20;
    const int iw = std::max(previewPanel.getWidth() - 40, 0);
    const int ih = std::max(previewPanel.getHeight() - 40, 0);
    // The header, gaps and controls claim their height first and the waveform gets the remainder.
    // At a height of 600 the inner 560 loses 56, 16, 36 and 16, leaving 436 for the waveform.
    const int hh = std::min(ih, 56);
    previewHeader = { x0, y0, iw, hh };
    int rest = ih - hh;
    const int g1 = std::min(rest, 16);
    rest -= g1;
    const int ch = std::min(rest, 36);
    rest -= ch;
    const int g2 = std::min(rest, 16);
    waveform.setBounds(x0, y0 + hh + g1, iw, rest - g2);
    // rest still includes the gap under the waveform, so adding it lands the controls at the
    // bottom of the panel.
    controlsRow = { x0, y0 + hh + g1 + rest, iw, ch };

    const int cx = controlsRow.getX(), cy = controlsRow.getY(), cw = controlsRow.getWidth();
    // r tracks the width not yet given out. Play and Stop take theirs from the left and the drag
    // button from the right, and what remains between them is shared by the time text and Reveal.
    const int a = std::min(cw, 44);
    playButton.setBounds(cx, cy, a, ch);
    int r = cw - a;
    const int gap1 = std::min(r, 8);
    const int b = std::min(r - gap1, 44);
    stopButton.setBounds(cx + a + gap1, cy, b, ch);
    r = r - gap1 - b;
    const int gap2 = std::min(r, 16);
    r -= gap2;
    const int d = std::min(r, 168);
    dragButton.setBounds(cx + cw - d, cy, d, ch);
    r -= d;
    const int gap3 = std::min(r, 8);
    r -= gap3;

    // At 290 px or more the labelled 132 px button still leaves at least 158 px for the time;
    // below that Reveal shrinks to 44 px without text. With cw = 700, r is 412 here, so the time
    // gets 280.
    const bool wide = r >= 290;
    const int e = wide ? std::min(r, 132) : std::min(r, 44);
    const juce::String revealText = wide ? "Reveal File" : "";
    // The label is touched only when the layout crosses that threshold, so ordinary resizes do not
    // change it.
    if (revealButton.getButtonText() != revealText)
    {
        revealButton.setButtonText(revealText);
        revealButton.repaint();
    }
    const int tx = cx + a + gap1 + b + gap2;
    revealButton.setBounds(tx + r - e, cy, e, ch);
    timeArea = { tx, cy, r - e, ch };
}

void TakesTab::paint(juce::Graphics& g)
{
    // Opened before current() is read and kept until the end of painting, since drawTag() reads
    // the current palette itself.
    const QuorvinTheme::ScopedPalette scope(*this);
    const auto& palette = QuorvinTheme::current();

    QuorvinTheme::drawPanel(g, listPanel);
    QuorvinTheme::drawPanel(g, previewPanel);

    const juce::String subtitle = takes.empty()         ? juce::String("No recordings yet")
                                  : takes.size() == 1 ? juce::String("1 recording")
                                                      : juce::String(static_cast<int>(takes.size())) + " recordings";
    // The 40 px held back on the right keep the header text clear of the rescan button.
    QuorvinTheme::drawPanelHeader(g, { listHeader.getX(), listHeader.getY(), std::max(listHeader.getWidth(), 40) - 40, listHeader.getHeight() },
                                  "Takes", subtitle);

    if (takes.empty())
    {
        const int ex = emptyArea.getX(), ey = emptyArea.getY(), ew = emptyArea.getWidth(), eh = emptyArea.getHeight();
        // The two messages are 22 and 38 px high; the 60 px block is centred as a whole.
        const int lineY = ey + (eh - 60) / 2;
        g.setColour(palette.text);
        g.setFont(QuorvinTheme::font(14.0f, Weight::Medium));
        g.drawFittedText("Nothing here yet", { ex + 20, lineY, ew - 40, 22 }, juce::Justification::centred, 1);
        g.setColour(palette.textSecondary);
        g.setFont(QuorvinTheme::font(13.0f, Weight::Regular));
        g.drawFittedText("Record on your phone. New takes appear here automatically.", { ex + 20, lineY + 22, ew - 40, 38 },
                         juce::Justification::centredTop, 2);
    }

    if (loadedTake.takeId.isEmpty())
    {
        QuorvinTheme::drawPanelHeader(g, previewHeader, "No take selected",
                                      takes.empty() ? "Record on your phone to get started." : "Choose a take from the list to preview it.");
    }
    else
    {
        const int px = previewHeader.getX(), py = previewHeader.getY(), pw = previewHeader.getWidth(), ph = previewHeader.getHeight();
        const int t1 = std::min(ph, 24);
        const int dateWidth = std::min(pw, 160);
        // A timestamp below 1 counts as unknown, which avoids printing a 1970 date. The title's
        // width stays the same either way.
        if (loadedTake.createdAtMs >= 1)
            QuorvinTheme::drawEllipsized(g, { px + pw - dateWidth, py, dateWidth, t1 }, localTime(loadedTake.createdAtMs, "%d %b %Y, %H:%M"),
                                         QuorvinTheme::font(13.0f, Weight::Regular), palette.textSecondary, juce::Justification::centredRight);
        QuorvinTheme::drawEllipsized(g, { px, py, pw - dateWidth, t1 }, loadedTake.title, QuorvinTheme::font(18.0f, Weight::Bold),
                                     loadedTake.audioMissing ? palette.danger : palette.text, juce::Justification::centredLeft);

        const int rest = ph - t1;
        // At the full 56 px header this gives a 24 px title, a 10 px gap and a 22 px row of tags.
        const int gap = std::min(rest, 10);
        juce::Rectangle<int> row(px, py + t1 + gap, pw, std::min(rest - gap, 22));
        const auto neutral = juce::Colours::transparentBlack;
        // Each call eats into row, so the order of these calls is the order on screen, and the
        // last tags are the first to run short of space.
        drawTag(g, row, rateLabel(loadedTake.sampleRate), neutral);
        drawTag(g, row, juce::String(shownBitDepth(loadedTake)) + "-bit", neutral);
        drawTag(g, row, loadedTake.channels == 2 ? "Stereo" : "Mono", neutral);
        if (loadedTake.durationMs > 0)
            drawTag(g, row, formatTime(static_cast<double>(loadedTake.durationMs / 1000), false), neutral);
        drawTag(g, row, routeText(loadedTake), palette.indigo);
        if (loadedTake.audioMissing)
            drawTag(g, row, "File missing", palette.danger);
    }

    const auto mono = QuorvinTheme::monoFont(13.0f);
    const auto current = formatTime(playheadSeconds, true);
    g.setFont(mono);
    g.setColour(loadedTake.takeId.isNotEmpty() ? palette.text : palette.textTertiary);
    g.drawText(current, timeArea, juce::Justification::centredLeft, false);
    // The current time is measured so that the total can follow it directly, 6 px further right.
    const int w1 = static_cast<int>(std::ceil(mono.getStringWidthFloat(current)));
    const juce::String total = loadedTake.durationMs < 1 ? juce::String("-:--.-")
                                                         : formatTime(static_cast<double>(loadedTake.durationMs / 1000), true);
    g.setColour(palette.textTertiary);
    g.drawText("/ " + total, juce::Rectangle<int> { timeArea.getX() + w1 + 6, timeArea.getY(), std::max(timeArea.getWidth() - (w1 + 6), 0), timeArea.getHeight() },
               juce::Justification::centredLeft, false);
}

int TakesTab::getNumRows()
{
    return static_cast<int>(takes.size());
}

void TakesTab::paintListBoxItem(int row, juce::Graphics& g, int w, int h, bool rowIsSelected)
{
    // The list box may ask for rows past the end, and takes can shrink before the list is told, so
    // the index is checked before use.
    if (row < 0 || row >= static_cast<int>(takes.size()))
        return;
    const QuorvinTheme::ScopedPalette scope(*this);
    const auto& palette = QuorvinTheme::current();
    const auto& take = takes[static_cast<size_t>(row)];

    if (rowIsSelected)
    {
        // In a 58 px row the tint runs from 2 to 56, and the 3 px accent bar from 14 to 44 along
        // its left edge.
        g.setColour(palette.accentTint);
        g.fillRoundedRectangle(juce::Rectangle<int>(4, 2, std::max(w - 8, 0), std::max(h - 4, 0)).toFloat(), 8.0f);
        g.setColour(palette.accent);
        g.fillRoundedRectangle(juce::Rectangle<int>(4, 14, std::max(std::min(w - 8, 3), 0), std::max(h - 4 - 24, 0)).toFloat(), 1.5f);
    }
    else if (row != static_cast<int>(takes.size()) - 1)
    {
        // Hairlines separate neighbouring rows, so the last row gets none, and a selected row has
        // its tint instead.
        g.setColour(palette.hairline);
        g.fillRect(16, h - 1, w - 32, 1);
    }

    const int cw = std::max(w - 32, 0);
    const int textHeight = std::max(h - 20, 0);
    const int t = std::min(textHeight, 20);
    int titleWidth = cw;
    if (take.durationMs > 0)
    {
        // Up to 52 px are cut from the title for the duration; without a known duration the title
        // keeps the full width.
        const int dw = std::min(cw, 52);
        QuorvinTheme::drawEllipsized(g, { 16 + cw - dw, 10, dw, t }, formatTime(static_cast<double>(take.durationMs / 1000), false),
                                     QuorvinTheme::monoFont(12.0f), palette.textSecondary, juce::Justification::centredRight);
        titleWidth = cw - dw;
    }
    QuorvinTheme::drawEllipsized(g, { 16, 10, titleWidth, t }, take.title, QuorvinTheme::font(14.0f, Weight::Medium),
                                 take.audioMissing ? palette.danger : palette.text, juce::Justification::centredLeft);

    const juce::Rectangle<int> second(16, t + 10, cw, textHeight - t);
    const auto font = QuorvinTheme::font(12.5f, Weight::Regular);
    // A missing file replaces the format, time and route details, and the title above turns to the
    // danger colour too.
    if (take.audioMissing)
    {
        QuorvinTheme::drawEllipsized(g, second, "File missing", font, palette.danger, juce::Justification::centredLeft);
        return;
    }
    // The separator holds non-ASCII UTF-8 bytes, which the plain juce::String constructor does not
    // accept, hence fromUTF8.
    const juce::String separator = juce::String::fromUTF8("  \xc2\xb7  ");
    const auto text = rateLabel(take.sampleRate) + separator + juce::String(shownBitDepth(take)) + "-bit "
                      + (take.channels == 2 ? "Stereo" : "Mono") + separator + localTime(take.createdAtMs, "%H:%M") + separator
                      + routeText(take);
    QuorvinTheme::drawEllipsized(g, second, text, font, palette.textSecondary, juce::Justification::centredLeft);
}

void TakesTab::selectedRowsChanged(int lastRowSelected)
{
    // The list passes -1 when nothing is selected; the loaded take then simply stays.
    if (lastRowSelected < 0 || lastRowSelected >= static_cast<int>(takes.size()))
        return;
    const auto& chosen = takes[static_cast<size_t>(lastRowSelected)];
    // Highlighting the row of the take that is already loaded must not start another load.
    if (chosen.takeId == loadedTake.takeId)
        return;
    // Held by value because takes may be replaced during the delay, which would leave the chosen
    // reference dangling.
    const Take copy = chosen;
    // Makes earlier pending loads stale. Passing over three rows within the delay gives
    // generations 1, 2 and 3; all three timers fire, but only the one holding 3 matches and loads.
    const int generation = ++selectionGeneration;
    juce::Component::SafePointer<TakesTab> safe(this);
    juce::Timer::callAfterDelay(selectionDebounceMs, [safe, generation, copy] {
        // The pointer turns null if the tab is deleted during the delay, so it has to be tested
        // before the generation is read through it.
        if (safe == nullptr || safe->selectionGeneration != generation)
            return;
        safe->processor.loadTake(copy);
    });
}

void TakesTab::mouseDrag(const juce::MouseEvent& event)
{
    // Drags that begin on the tab's own background arrive here as well and are ignored.
    if (event.originalComponent != &dragButton && event.originalComponent != &waveform)
        return;
    // The disk is asked again at drag time, since the file may have gone after audioMissing was
    // set. Disabling the drag button also stops drags from the waveform.
    if (! dragButton.isEnabled() || loadedTake.audioMissing || ! loadedTake.audioFile.existsAsFile())
        return;
    // The nearest enclosing drag container serves as the source component; without one there is no
    // drag.
    auto* source = dynamic_cast<juce::Component*>(juce::DragAndDropContainer::findParentDragContainerFor(this));
    if (source == nullptr)
        return;
    // canMove is false so that the receiving application copies the recording and does not move it
    // out of its folder.
    if (startExternalDrag)
        startExternalDrag({ loadedTake.audioFile.getFullPathName() }, false, source);
}
