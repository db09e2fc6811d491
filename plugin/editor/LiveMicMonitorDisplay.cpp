/*
 * Paints the live monitor card from a LiveMicTab's state and keeps the smoothed levels its meter
 * shows. LiveMicMeters::tick() turns raw levels into displayed ones with a peak marker and a clip
 * flag, one step per call, so its timing follows the caller's rate. paint() draws header, well,
 * level bar and tiles into bounds the page has already worked out and changes nothing in the page.
 * What to say is decided apart from the drawing, by functions that return words with a Tone, which
 * colourOf() turns into a palette colour.
 */
#include "editor/LiveMicMonitorDisplay.h"

#include "editor/TakesTab.h"

#include "livemic/LiveMicMonitorSource.h"
#include "processor/PluginProcessor.h"
#include "editor/LiveMicTab.h"
#include "LiveMicIPC.h"

#include <algorithm>
#include <cstring>
#include <limits>

using QuorvinTheme::Weight;
using State = LiveMicTab::State;

void LiveMicMeters::tick(float p, float r)
{
    // A louder level shows at once; a quieter one is approached by 8% of the gap per tick. From
    // -10 dB towards -60 dB the next value is 0.08 * -60 + 0.92 * -10 = -14 dB. The RMS below does
    // the same with 10%.
    displayPeakDb = p > displayPeakDb ? p : 0.08f * p + 0.92f * displayPeakDb;
    displayRmsDb = r > displayRmsDb ? r : 0.1f * r + 0.9f * displayRmsDb;

    // The marker stays put until the 60th tick in a row without a new high, then closes 5% of the
    // gap per tick: at -6 dB over a level of -26 dB it moves to -7 dB. It follows the smoothed
    // peak, so the lines above have to run first.
    if (displayPeakDb > peakHoldDb)
    {
        peakHoldDb = displayPeakDb;
        peakHoldTicks = 60;
    }
    else
    {
        // Keeps counting below zero while the marker falls; stops short of overflowing.
        if (peakHoldTicks > std::numeric_limits<int32_t>::min())
            --peakHoldTicks;
        if (peakHoldTicks <= 0)
            peakHoldDb = 0.05f * displayPeakDb + 0.95f * peakHoldDb;
    }

    // Each tick above -0.3 dB starts the hold again, and the flag clears on the 90th tick after
    // the last of them, so even a very short clip stays visible.
    if (displayPeakDb > -0.3f)
    {
        clipping = true;
        clipHoldTicks = 90;
    }
    else if (clipHoldTicks > 0)
    {
        if (--clipHoldTicks == 0)
            clipping = false;
    }
}

void LiveMicMeters::reset()
{
    // Well below the meter's floor of -60 dB, so the bar is empty, the marker is hidden and
    // levelWord() says "Silent".
    displayPeakDb = -100.0f;
    displayRmsDb = -100.0f;
    peakHoldDb = -100.0f;
    clipping = false;
}

namespace LiveMicMonitorDisplay
{
namespace
{
bool isLive(const LiveMicTab& page)
{
    return page.pageState == State::Live;
}

void drawText(juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Font font, juce::Colour colour,
              juce::Justification justification, int maxLines)
{
    // Callers clamp their sizes to zero in a small window and rely on empty areas being skipped
    // here.
    if (area.isEmpty())
        return;
    g.setColour(colour);
    g.setFont(font);
    g.drawFittedText(text, area, justification, maxLines);
}

void paintHeader(juce::Graphics& g, const LiveMicTab& page, const QuorvinTheme::Palette& p)
{
    const auto card = page.livePanelBounds;
    const int x0 = card.getX() + 20;
    const int y0 = card.getY() + 20;
    const int wl = std::max(card.getWidth() - 40, 0);
    const int hh = std::max(std::min(card.getHeight() - 40, 40), 0);

    const auto stateText = page.getStateText();
    // The state pill is measured first because the header gets what it leaves, and it may take at
    // most half the width. In a card 440 wide, wl is 400; a text 60 wide makes a pill of 94 and
    // leaves 400 - 94 - 12 = 294 for the header.
    const int pillWidth = std::min(QuorvinTheme::font(12.0f, Weight::Medium).getStringWidth(stateText) + 34, wl / 2);
    QuorvinTheme::drawStatus(g, { x0 + wl - pillWidth, y0 + (hh - 26) / 2, pillWidth, 26 }, stateText,
                             colourOf(pillTone(static_cast<int32_t>(page.pageState)), p));
    QuorvinTheme::drawPanelHeader(g, { x0, y0, std::max(wl - pillWidth - 12, 0), hh }, "Live Monitor", routeLine(page));
}

void paintWell(juce::Graphics& g, const LiveMicTab& page, const QuorvinTheme::Palette& p)
{
    const auto well = page.scopeBounds;
    QuorvinTheme::drawWell(g, well.toFloat(), 8.0f);
    const auto inner = well.reduced(12);
    const int ix = inner.getX(), iy = inner.getY(), iw = inner.getWidth(), ih = inner.getHeight();

    if (isLive(page))
    {
        g.setColour(p.hairline);
        for (const int y : { iy + ih / 4, iy + ih / 2, iy + 3 * ih / 4 })
            g.fillRect(ix, y, iw, 1);

        juce::Path path;
        const float mid = static_cast<float>(iy + ih / 2);
        for (size_t i = 0; i < page.scopePoints.size(); ++i)
        {
            // Clamped so that the trace stays within 45% of the height on either side of the
            // middle: 90 pixels each way in a well 200 high.
            const float v = std::clamp(page.scopePoints[i], -1.0f, 1.0f);
            // Point 0 falls on the left edge and point 255 on the right edge.
            const float x = static_cast<float>(ix) + static_cast<float>(i) * static_cast<float>(iw) / 255.0f;
            // Subtracted, as y grows downwards and positive samples belong above the middle.
            const float y = mid - static_cast<float>(ih) * 0.45f * v;
            if (i == 0)
                path.startNewSubPath(x, y);
            else
                path.lineTo(x, y);
        }
        // The wide stroke at about a quarter opacity goes first, so that the thin solid one lies
        // on top of its glow.
        g.setColour(p.accent.withAlpha(static_cast<juce::uint8>(0x40)));
        g.strokePath(path, juce::PathStrokeType(4.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        g.setColour(p.accent);
        g.strokePath(path, juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        return;
    }

    const auto [title, message] = wellMessage(page);
    // A block of 48, 22 for the title and 26 for the message, centred in the well and at most 440
    // wide.
    const int bw = std::min(iw, 440);
    const int bx = ix + (iw - bw) / 2;
    const int by = iy + (ih - 48) / 2;
    drawText(g, title, { bx, by, bw, 22 }, QuorvinTheme::font(14.0f, Weight::Medium), p.text, juce::Justification::centred, 1);
    drawText(g, message, { bx, by + 22, bw, 26 }, QuorvinTheme::font(13.0f, Weight::Regular), p.textSecondary,
             juce::Justification::centred, 2);
}

void paintLevel(juce::Graphics& g, const LiveMicTab& page, const QuorvinTheme::Palette& p)
{
    const auto row = page.levelBounds;
    const bool live = isLive(page);
    const auto labelFont = QuorvinTheme::font(12.0f, Weight::Medium);
    const juce::Rectangle<int> labelRow(row.getX(), row.getY(), row.getWidth(), std::min(row.getHeight(), 22));
    drawText(g, "Input level", labelRow, labelFont, p.textSecondary, juce::Justification::centredLeft, 1);
    const auto level = levelText(page);
    drawText(g, level.text, labelRow, labelFont, colourOf(level.tone, p), juce::Justification::centredRight, 1);

    // What is left between the 22 pixel label row and the 16 pixel scale: a row 70 high gives a
    // bar of 32, with segments of 24 after the inset of 4 on each side.
    const int barHeight = std::max(row.getHeight() - 22 - 16, 0);
    const int barY = row.getY() + 22;
    QuorvinTheme::drawWell(g, juce::Rectangle<int>(row.getX(), barY, row.getWidth(), barHeight).toFloat(), 6.0f);

    const int x1 = row.getX() + 4;
    const int y1 = barY + 4;
    const int b = row.getWidth() - 8;
    const int segmentHeight = std::max(barHeight, 8) - 8;
    const float fb = static_cast<float>(b);
    // Maps -60 to 0 dB onto 0 to 1, so -15 dB fills 0.75 of the bar. The bar shows the RMS, the
    // marker further down the held peak.
    const float f = std::clamp((page.meters.displayRmsDb + 60.0f) / 60.0f, 0.0f, 1.0f);
    const auto unlitAlpha = static_cast<juce::uint8>(p.dark ? 0x1A : 0x24);
    // A row of 8 pixels or less has no room for segments, and fb would be no valid divisor.
    if (b > 0)
    {
        // Segments are 4 wide with gaps of 2, and the last is drawn only if it fits whole.
        for (int x = x1; x + 4 <= x1 + b; x += 6)
        {
            // The colour depends on the segment's place, not on the level. With b at 600, offset
            // 300 is -30 dB (success), 450 is -15 dB (warning) and 570 is -3 dB (danger).
            const float db = static_cast<float>(x - x1) / fb * 60.0f - 60.0f;
            const auto colour = db > -6.0f ? p.danger : (db > -18.0f ? p.warning : p.success);
            // A segment lights once the level reaches its middle; unless live, all stay dim
            // whatever the meters hold.
            const bool lit = live && static_cast<float>(x1) + fb * f >= static_cast<float>(x + 2);
            g.setColour(lit ? colour : colour.withAlpha(unlitAlpha));
            g.fillRect(x, y1, 4, segmentHeight);
        }
    }

    if (live && page.meters.peakHoldDb > -60.0f)
    {
        // The same mapping as the bar's, so the marker lines up with segments and scale.
        const float h = std::clamp((page.meters.peakHoldDb + 60.0f) / 60.0f, 0.0f, 1.0f);
        g.setColour(p.text);
        g.fillRect(juce::Rectangle<float>(static_cast<float>(x1) + fb * h - 1.0f, static_cast<float>(y1), 2.0f,
                                          static_cast<float>(segmentHeight)));
    }

    g.setColour(p.textTertiary);
    g.setFont(QuorvinTheme::monoFont(10.0f));
    const int scaleY = barY + barHeight + 2;
    // The two end labels are aligned inwards, because centring them on the bar's ends would let
    // them stick out.
    g.drawText("-60", juce::Rectangle<int>(x1, scaleY, 32, 14), juce::Justification::centredLeft, false);
    // Each fraction is (dB + 60) / 60, for example 42 / 60 = 0.7 for -18. A change of the meter's
    // range has to change these as well.
    const std::pair<const char*, float> marks[] = { { "-48", 0.2f }, { "-36", 0.4f }, { "-24", 0.6f },
                                                    { "-18", 0.7f }, { "-12", 0.8f }, { "-6", 0.9f } };
    for (const auto& [text, at] : marks)
        g.drawText(text, juce::Rectangle<float>(static_cast<float>(x1) + fb * at - 16.0f, static_cast<float>(scaleY), 32.0f, 14.0f),
                   juce::Justification::centred, false);
    g.drawText("0", juce::Rectangle<int>(x1 + b - 32, scaleY, 32, 14), juce::Justification::centredRight, false);
}

void paintTiles(juce::Graphics& g, const LiveMicTab& page, const QuorvinTheme::Palette& p)
{
    const auto row = page.statsBounds;
    // Four tiles with three gaps of 12, hence the 36: a row 636 wide gives tiles of 150.
    const int tileWidth = std::max((row.getWidth() - 36) / 4, 0);
    const bool live = isLive(page);
    const auto valueFont = QuorvinTheme::font(22.0f, Weight::Bold);
    const auto unitFont = QuorvinTheme::font(12.0f, Weight::Regular);
    const auto all = tiles(page);
    for (size_t i = 0; i < all.size(); ++i)
    {
        const juce::Rectangle<int> tile(row.getX() + static_cast<int>(i) * (tileWidth + 12), row.getY(), tileWidth, row.getHeight());
        g.setColour(p.control);
        g.fillRoundedRectangle(tile.toFloat(), 8.0f);

        auto inner = tile.reduced(14, 12);
        QuorvinTheme::drawSectionLabel(g, inner.withHeight(std::min(inner.getHeight(), 14)), all[i].label);
        const int valueHeight = std::max(std::min(inner.getHeight() - 14, 26), 0);
        const auto valueArea = inner.withTop(inner.getBottom() - valueHeight);
        drawText(g, all[i].value, valueArea, valueFont, colourOf(all[i].tone, p), juce::Justification::bottomLeft, 1);
        if (live)
        {
            // The unit starts 4 pixels after the measured value. The trim is limited to the area's
            // width, so a value that fills the tile leaves an empty area and drawText() skips the
            // unit.
            const int after = valueFont.getStringWidth(all[i].value) + 4;
            const auto unitArea = valueArea.withTrimmedLeft(std::min(after, valueArea.getWidth())).withTrimmedBottom(3);
            drawText(g, all[i].unit, unitArea, unitFont, p.textTertiary, juce::Justification::bottomLeft, 1);
        }
    }
}
} // namespace

juce::Colour colourOf(Tone tone, const QuorvinTheme::Palette& p)
{
    switch (tone)
    {
        case Tone::Text: return p.text;
        case Tone::TextTertiary: return p.textTertiary;
        case Tone::Success: return p.success;
        case Tone::Warning: return p.warning;
        case Tone::Danger: return p.danger;
    }
    // Reached only by a tone outside the cases above, which then shows as danger.
    return p.danger;
}

juce::String rateLabel(int32_t sampleRate)
{
    // The same words as the Takes page's.
    return TakesTab::rateLabel(sampleRate);
}

juce::String routeLine(const LiveMicTab& page)
{
    juce::String route = page.status.activeRoute;
    if (route.isEmpty())
    {
        // With no route in the status, the ring's header is asked instead. The view is a local
        // that lives until the block ends, so the header is read while it is still held; a null
        // header gives "unknown".
        const LiveMicMonitorSource::HeaderView view(page.processor.liveMic);
        route = view.get() != nullptr ? ringRoute(*view.get()) : juce::String("unknown");
    }
    auto line = routeLabel(route);
    if (! isLive(page))
        return line;

    // The two escaped bytes are the UTF-8 form of a middle dot, so they have to go through
    // fromUTF8().
    const juce::String separator = juce::String::fromUTF8("  \xc2\xb7  ");
    auto mode = page.status.latencyMode;
    if (mode.isNotEmpty())
        mode = mode.substring(0, 1).toUpperCase() + mode.substring(1);
    return line + separator + rateLabel(page.status.sampleRate) + (page.status.channels == 2 ? " stereo" : " mono") + separator
           + mode + " mode";
}

Word levelWord(const LiveMicMeters& meters)
{
    // The first match wins, from worst to mildest. Clipping is asked first because its flag
    // outlasts the peak that set it; a peak of -3 dB reads as "Hot" even when the RMS is under -60
    // dB.
    if (meters.clipping)
        return { "Clipping", Tone::Danger };
    if (meters.displayPeakDb > -6.0f)
        return { "Hot", Tone::Warning };
    if (meters.displayRmsDb > -60.0f)
        return { "Healthy", Tone::Success };
    return { "Silent", Tone::TextTertiary };
}

Word levelText(const LiveMicTab& page)
{
    if (! isLive(page))
        return { "-", Tone::TextTertiary };
    const auto word = levelWord(page.meters);
    return { word.text + "   " + juce::String(page.meters.displayPeakDb, 1) + " dBFS peak", word.tone };
}

std::array<Tile, 4> tiles(const LiveMicTab& page)
{
    const auto& s = page.status;
    // The same labels in the same order as when live, so no tile changes place as a stream starts
    // or ends.
    if (! isLive(page))
        return { { { "Latency", "-", {}, Tone::TextTertiary },
                   { "Packet loss", "-", {}, Tone::TextTertiary },
                   { "Buffer", "-", {}, Tone::TextTertiary },
                   { "Jitter", "-", {}, Tone::TextTertiary } } };

    // Scaled by 100 before it is shown and judged: 0.02 reads as 2.00 and gets the warning tone.
    const float lossPercent = s.packetLossPercent * 100.0f;
    // Upper bounds belong to the milder tone: 150 ms is still plain text, 151 a warning and 301
    // danger. Tones are taken from the unrounded values, so a loss of 1.004% shows as 1.00 but
    // already warns.
    const auto latencyTone = s.estimatedLatencyMs <= 150 ? Tone::Text : (s.estimatedLatencyMs <= 300 ? Tone::Warning : Tone::Danger);
    const auto lossTone = lossPercent <= 1.0f ? Tone::Text : (lossPercent <= 5.0f ? Tone::Warning : Tone::Danger);
    const auto bufferTone = s.pluginBufferFillMs <= 400 ? Tone::Text : (s.pluginBufferFillMs <= 1000000000 ? Tone::Warning : Tone::Danger);
    const auto jitterTone = s.jitterMs <= 20 ? Tone::Text : (s.jitterMs <= 40 ? Tone::Warning : Tone::Danger);
    return { { { "Latency", juce::String(s.estimatedLatencyMs), "ms", latencyTone },
               { "Packet loss", juce::String(lossPercent, 2), "%", lossTone },
               { "Buffer", juce::String(s.pluginBufferFillMs), "ms", bufferTone },
               { "Jitter", juce::String(s.jitterMs), "ms", jitterTone } } };
}

Tone pillTone(int32_t pageState)
{
    // Takes a plain number, so a value that matches no state is possible and falls to the danger
    // tone.
    switch (pageState)
    {
        case static_cast<int32_t>(State::EngineOffline): return Tone::Danger;
        case static_cast<int32_t>(State::Ready): return Tone::TextTertiary;
        case static_cast<int32_t>(State::Live): return Tone::Success;
        case static_cast<int32_t>(State::TimedOut): return Tone::Warning;
        case static_cast<int32_t>(State::BridgeUnavailable): return Tone::Danger;
        case static_cast<int32_t>(State::RestartRequired): return Tone::Warning;
        default: return Tone::Danger;
    }
}

std::pair<juce::String, juce::String> wellMessage(const LiveMicTab& page)
{
    switch (page.pageState)
    {
        case State::EngineOffline: return { "Engine offline", "Live Mic is unavailable until the engine is running." };
        case State::Ready: return { "Waiting for your phone", "Start Live Mic in the Quorvin Android app to stream here." };
        // Left empty because paintWell() draws the trace in this state and returns before asking
        // for a message.
        case State::Live: return {};
        case State::TimedOut: return { "Stream timed out", "No audio for a few seconds. Check the phone's connection." };
        case State::BridgeUnavailable:
            // Asked anew at each call, so a repaint shows the bridge's present status text.
            return { "Audio bridge unavailable", page.processor.liveMic.getSharedMemoryStatusText() };
        case State::RestartRequired:
            return { "Restart required", "Restart the engine and plugin: " + page.processor.liveMic.getSharedMemoryStatusText() };
    }
    // Only a state value outside the cases above gets here, and the well then still has a title to
    // show.
    return { "No signal", {} };
}

void paint(juce::Graphics& g, const LiveMicTab& page)
{
    // Looked up once and passed on, so all four parts are drawn from the same palette.
    const auto& p = QuorvinTheme::current();
    paintHeader(g, page, p);
    paintWell(g, page, p);
    paintLevel(g, page, p);
    paintTiles(g, page, p);
}
} // namespace LiveMicMonitorDisplay
