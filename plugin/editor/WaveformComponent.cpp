/*
 * Draws a take's waveform, time ruler and playhead, and keeps playhead movement cheap by reusing
 * two rendered layers. A thumbnail change marks the peaks dirty; the next paint() samples and
 * shapes them, renders the plain and the accent layer if anything they depend on has changed, and
 * copies the accent layer only up to the playhead. barsFor() supplies the horizontal geometry for
 * bars, ticks, playhead and repaint strip, so a change there keeps them aligned. While there is no
 * waveform to show, paint() draws a message instead.
 */
#include "editor/WaveformComponent.h"

#include "editor/theme/QuorvinTheme.h"

#include <algorithm>
#include <cmath>

using QuorvinTheme::Weight;

namespace
{
// Peaks at or below this level are flattened to zero before any gain, so background noise is not
// amplified into bars.
constexpr float silenceFloor = 3.0f / 256.0f;
// Limits how far a quiet take is enlarged: one whose loudest peak is below 1/8 does not reach full
// height.
constexpr float maxGain = 8.0f;

/** Alpha 0..1 as the renderer's 0..255, rounded, saturating at both ends. */
juce::Colour withAlpha(juce::Colour colour, float alpha)
{
    const auto a = alpha <= 0.0f ? 0 : alpha >= 1.0f ? 255 : static_cast<int>(std::lround(alpha * 255.0f));
    return colour.withAlpha(static_cast<juce::uint8>(a));
}
} // namespace

WaveformComponent::WaveformComponent(juce::AudioFormatManager& manager) : formatManager(manager)
{
    // The thumbnail reports here as its data arrives; the destructor removes the listener again
    // before the members go.
    thumbnail.addChangeListener(this);
}

WaveformComponent::~WaveformComponent()
{
    thumbnail.removeChangeListener(this);
}

// Nothing to lay out: paint() derives the geometry from the current size and notices a changed bar
// count by itself.
void WaveformComponent::resized() {}

void WaveformComponent::changeListenerCallback(juce::ChangeBroadcaster* source)
{
    if (source != &thumbnail)
        return;
    // Only a flag is set here, so several changes between two paints cost one recomputation.
    peaksDirty = true;
    repaint();
}

// Raises the fade by 0.05 a tick, about 20 ticks from 0 to 1, and stops the timer at the end.
// fadeAlpha is part of the image key, so each step renders the layers afresh.
void WaveformComponent::timerCallback()
{
    // With reduced motion the fade jumps straight to its end state, even if it was already under
    // way.
    if (QuorvinTheme::forComponent(*this).reduceMotion)
    {
        fadeAlpha = 1.0f;
        stopTimer();
        repaint();
        return;
    }
    // Already fully visible, so the timer stops without a needless repaint.
    if (fadeAlpha >= 1.0f)
    {
        stopTimer();
        return;
    }
    fadeAlpha += 0.05f;
    if (fadeAlpha < 1.0f)
    {
        repaint();
        return;
    }
    fadeAlpha = 1.0f;
    stopTimer();
    repaint();
}

// Bars are 2 px wide and start 4 px apart, inside a 14 px margin on each side, centred in what is
// left. A width of 428 gives inner 400, 99 + 1 = 100 bars, a span of 398 and left = 15. There is
// at least one bar even at width 0, so callers may divide by count.
WaveformComponent::Bars WaveformComponent::barsFor(int width)
{
    Bars bars;
    const int inner = std::max(width - 28, 0);
    bars.count = std::max(static_cast<int>(std::trunc((inner - 2) * 0.25)), 0) + 1;
    bars.span = static_cast<float>((bars.count - 1) * 4 + 2);
    bars.left = 14.0f + (static_cast<float>(inner) - bars.span) * 0.5f;
    return bars;
}

// Allows about one interval per 70 px, and no fewer than two, then picks the smallest step that
// fits. A span of 398 allows 5 intervals; for 30 s a 5 s step needs 6, so 10 s is chosen. Lengths
// too long for the table use ten minutes.
double WaveformComponent::tickStep(double lengthSeconds, float span)
{
    const int budget = std::max(static_cast<int>(std::trunc(span)) / 70, 2);
    for (const double step : { 0.1, 0.25, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0 })
        if (lengthSeconds / step <= budget)
            return step;
    return 600.0;
}

juce::String WaveformComponent::tickLabel(double seconds)
{
    const auto minutes = static_cast<long long>(std::trunc(seconds / 60.0));
    const double rest = seconds - 60.0 * static_cast<double>(minutes);
    const double whole = std::trunc(rest);
    juce::String tail;
    // The tolerance hides the tiny excess that multiplying steps can leave, so such a tick still
    // reads as a whole second. 65 gives "1:05" and 2.5 gives "0:02.5", padded so that the seconds
    // keep two digits.
    if (std::abs(rest - whole) < 0.000001)
        tail = juce::String(static_cast<long long>(whole)).paddedLeft('0', 2);
    else
        tail = juce::String(std::floor(rest * 10.0 + 0.5) / 10.0, 1).paddedLeft('0', 4);
    return juce::String(minutes) + ":" + tail;
}

// Turns raw peaks into bar heights from 0 to 1 in a fixed order: drop noise, scale to the loudest,
// lift quiet parts, then smooth. Smoothing comes last so that it works on the heights as drawn.
std::vector<float> WaveformComponent::shapePeaks(std::vector<float> values)
{
    float loudest = 0.0f;
    for (auto& v : values)
    {
        loudest = std::max(loudest, v);
        if (v <= silenceFloor)
            v = 0.0f;
    }
    // A silent take keeps gain 1, which avoids dividing by zero. A loudest peak of 0.5 gives gain
    // 2; 0.05 would need 20 and is held to 8, reaching 0.4.
    const float gain = loudest > 0.0f ? std::min(1.0f / loudest, maxGain) : 1.0f;
    // The exponent below 1 raises middling values: 0.5 becomes about 0.57, while 0 and 1 stay put.
    // The clamp keeps negative input away from pow.
    for (auto& v : values)
        v = std::pow(std::clamp(v * gain, 0.0f, 1.0f), 0.8f);
    if (values.size() >= 3)
    {
        // Reads from a copy so that already smoothed neighbours do not feed into the next bar. The
        // weights add up to 1, so a lone peak of 1 between zeros becomes 0.6, and the first and
        // last bars stay as they are.
        const auto old = values;
        for (size_t i = 1; i + 1 < values.size(); ++i)
            values[i] = 0.2f * (old[i - 1] + old[i + 1]) + 0.6f * old[i];
    }
    return values;
}

void WaveformComponent::recomputePeaks(int count, double lengthSeconds)
{
    // Returns count values even when the length is 0; otherwise paint() would see a size mismatch
    // and recompute every time.
    std::vector<float> raw(static_cast<size_t>(count), 0.0f);
    if (lengthSeconds > 0.0)
    {
        for (int i = 0; i < count; ++i)
        {
            // Both ends come from the index, so neighbouring slices meet without gaps or drift: 10
            // s over 100 bars gives 0.1 s each.
            const double start = lengthSeconds * i / count;
            const double end = lengthSeconds * (i + 1) / count;
            float peak = 0.0f;
            for (int channel = 0; channel < thumbnail.getNumChannels(); ++channel)
            {
                float low = 0.0f, high = 0.0f;
                thumbnail.getApproximateMinMax(start, end, channel, low, high);
                // One bar stands for all channels and both signs: a range of -0.6 to 0.4 gives
                // 0.6.
                peak = std::max({ peak, std::abs(low), std::abs(high) });
            }
            raw[static_cast<size_t>(i)] = peak;
        }
    }
    peaks = shapePeaks(std::move(raw));
}

void WaveformComponent::drawMessage(juce::Graphics& g, const juce::String& first, const juce::String& second, juce::Colour firstColour)
{
    const auto& palette = QuorvinTheme::current();
    const int w = getWidth();
    // The text is at most 420 px wide, and its two lines of 22 and 26 px are centred together as a
    // 48 px block.
    const int textWidth = std::min(w, 460) - 40;
    const int x = (w - textWidth) / 2;
    const int y = (getHeight() - 48) / 2;
    g.setColour(firstColour);
    g.setFont(QuorvinTheme::font(14.0f, Weight::Medium));
    g.drawFittedText(first, juce::Rectangle<int>(x, y, textWidth, 22), juce::Justification::centred, 1);
    g.setColour(palette.textSecondary);
    g.setFont(QuorvinTheme::font(13.0f, Weight::Regular));
    g.drawFittedText(second, juce::Rectangle<int>(x, y + 22, textWidth, 26), juce::Justification::centred, 2);
}

// Shared by paint() and playheadStrip(), so no strip is repainted while a message is showing. Zero
// channels means that the thumbnail has nothing to draw yet.
bool WaveformComponent::showsWaveform() const
{
    return take.takeId.isNotEmpty() && ! take.audioMissing && ! take.loadFailed && thumbnail.getNumChannels() > 0;
}

float WaveformComponent::playheadX(double seconds, double lengthSeconds) const
{
    // -1 means that no playhead is drawn, which covers the start position, an unknown length and
    // NaN.
    if (! (seconds > 0.0 && lengthSeconds > 0.0))
        return -1.0f;
    const auto bars = barsFor(getWidth());
    // Clamped so that a position past the end stays at the last bar. In a 428 px view, 15 s of 30
    // s lands at 15 + 398 * 0.5 = 214.
    return bars.left + bars.span * static_cast<float>(std::clamp(seconds / lengthSeconds, 0.0, 1.0));
}

juce::Rectangle<int> WaveformComponent::playheadStrip(double fromSeconds, double toSeconds) const
{
    if (! showsWaveform())
        return {};
    const double length = thumbnail.getTotalLength();
    const float from = playheadX(fromSeconds, length);
    const float to = playheadX(toSeconds, length);
    // Covers a playhead that stayed put as well as two positions that are both not drawn.
    if (from == to)
        return {};
    // The played part runs from the bars' left edge to the playhead; the playhead line is
    // 2 px wide around its x. With one of the two positions not drawn the strip starts at
    // the bars' left edge; a pixel more on each side takes the anti-aliased edges.
    const float left = (from < 0.0f || to < 0.0f) ? barsFor(getWidth()).left : std::min(from, to) - 1.0f;
    const float right = std::max(from, to) + 1.0f;
    const int x0 = static_cast<int>(std::floor(left)) - 1;
    const int x1 = static_cast<int>(std::ceil(right)) + 1;
    const int waveHeight = getHeight() - std::min(getHeight(), 22);
    // The top of 8 and the height match the playhead line in paint(); if that line grows, this has
    // to grow too, or old pixels stay behind.
    return juce::Rectangle<int>(x0, 8, x1 - x0, waveHeight - 8).getIntersection(getLocalBounds());
}

void WaveformComponent::movePlayhead(double seconds)
{
    if (seconds == playheadSeconds)
        return;
    // Worked out before the member is overwritten, since the strip must cover both the old and the
    // new position.
    const auto strip = playheadStrip(playheadSeconds, seconds);
    playheadSeconds = seconds;
    if (! strip.isEmpty())
        repaint(strip);
}

void WaveformComponent::drawBase(juce::Graphics& g, double length)
{
    const auto& palette = QuorvinTheme::current();
    const int w = getWidth();
    const int h = getHeight();
    QuorvinTheme::drawWell(g, juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)), 8.0f);

    // The bottom 22 px hold the time ruler; a shorter view gives the ruler everything.
    const int strip = std::min(h, 22);
    const int waveHeight = h - strip;
    const auto bars = barsFor(w);
    const auto shapes = buildShapes();
    const float fade = std::clamp(fadeAlpha, 0.0f, 1.0f);

    const auto base = palette.dark ? juce::Colours::white : juce::Colours::black;
    g.setColour(withAlpha(base, fade * 0.16f));
    g.fillPath(shapes.centre);
    g.setColour(withAlpha(base, fade * (palette.dark ? 0.5f : 0.38f)));
    g.fillPath(shapes.bars);

    g.setColour(palette.hairline);
    g.fillRect(juce::Rectangle<float>(1.0f, static_cast<float>(waveHeight), static_cast<float>(w - 2), 1.0f));

    if (length > 0.0)
    {
        const double step = tickStep(length, bars.span);
        g.setFont(QuorvinTheme::monoFont(10.0f));
        for (int k = 0;; ++k)
        {
            // Multiplied from the index so that rounding errors do not add up; the small tolerance
            // below keeps a tick that falls exactly on the end.
            const double t = step * k;
            if (t > length + 0.000001)
                break;
            const float tickX = bars.left + bars.span * static_cast<float>(t / length);
            g.setColour(palette.border);
            g.fillRect(juce::Rectangle<float>(tickX, static_cast<float>(waveHeight), 1.0f, 5.0f));
            g.setColour(palette.textTertiary);
            const auto label = tickLabel(t);
            const float labelY = static_cast<float>(waveHeight + 3);
            const float labelHeight = static_cast<float>(strip - 3);
            // A label that would run past the view's right edge (the last tick's) stands to the
            // left of its tick instead, so it is never cut off.
            if (tickX + 3.0f + g.getCurrentFont().getStringWidthFloat(label) > static_cast<float>(w))
                g.drawText(label, juce::Rectangle<float>(tickX - 63.0f, labelY, 60.0f, labelHeight), juce::Justification::centredRight, false);
            else
                g.drawText(label, juce::Rectangle<float>(tickX + 3.0f, labelY, 60.0f, labelHeight), juce::Justification::centredLeft, false);
        }
    }
}

// Draws the same shapes as drawBase() in the accent colour across the full width; paint() then
// clips the layer to the played part.
void WaveformComponent::drawPlayed(juce::Graphics& g)
{
    const auto& palette = QuorvinTheme::current();
    const auto shapes = buildShapes();
    const float fade = std::clamp(fadeAlpha, 0.0f, 1.0f);
    g.setColour(withAlpha(palette.accent, fade * 0.5f));
    g.fillPath(shapes.centre);
    g.setColour(withAlpha(palette.accent, fade));
    g.fillPath(shapes.bars);
}

WaveformComponent::Shapes WaveformComponent::buildShapes() const
{
    Shapes shapes;
    shapes.waveHeight = getHeight() - std::min(getHeight(), 22);
    shapes.maxBar = std::max(shapes.waveHeight - 40, 0);
    const auto bars = barsFor(getWidth());
    const float centreY = static_cast<float>(20 + shapes.maxBar / 2);
    shapes.centre.addRectangle(bars.left, centreY - 0.5f, bars.span, 1.0f);
    // Bounded by both sizes, so peaks from another width cannot be read past their end.
    for (int i = 0; i < bars.count && i < static_cast<int>(peaks.size()); ++i)
    {
        const float barHeight = peaks[static_cast<size_t>(i)] * static_cast<float>(shapes.maxBar);
        // Bars under 6 px are left out and the centre line shows in their place. In a 200 px high
        // view maxBar is 138, so a peak of 0.04 (5.5 px) is dropped and 0.5 becomes 69 px.
        if (barHeight >= 6.0f)
            shapes.bars.addRoundedRectangle(bars.left + 4.0f * static_cast<float>(i), centreY - barHeight / 2.0f, 2.0f, barHeight, 1.0f);
    }
    return shapes;
}

void WaveformComponent::renderImages(const ImageKey& key)
{
    // The images are sized in physical pixels to stay sharp: 428 px at scale 1.5 gives 642. An
    // image needs at least one pixel each way.
    const int pw = std::max(1, juce::roundToInt(static_cast<float>(key.width) * key.scale));
    const int ph = std::max(1, juce::roundToInt(static_cast<float>(key.height) * key.scale));
    baseImage = juce::Image(juce::Image::ARGB, pw, ph, true);
    // Cleared to transparent, so the base layer shows through between the accent bars.
    playedImage = juce::Image(juce::Image::ARGB, pw, ph, true);
    {
        juce::Graphics ig(baseImage);
        // Lets drawBase() work in view coordinates, whatever the pixel scale.
        ig.addTransform(juce::AffineTransform::scale(key.scale));
        drawBase(ig, key.length);
    }
    {
        juce::Graphics ig(playedImage);
        ig.addTransform(juce::AffineTransform::scale(key.scale));
        drawPlayed(ig);
    }
    imageKey = key;
    imagesValid = true;
    ++imageRenders;
}

void WaveformComponent::paint(juce::Graphics& g)
{
    const QuorvinTheme::ScopedPalette scope(*this);
    const auto& palette = QuorvinTheme::current();
    const int w = getWidth();
    const int h = getHeight();

    if (! showsWaveform())
    {
        // The well is drawn directly here; once a waveform shows, it is part of the base image.
        QuorvinTheme::drawWell(g, juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)), 8.0f);
        // The tests run from the most basic state to the least, so what remains at the end is a
        // take whose thumbnail has no channels yet.
        if (take.takeId.isEmpty())
            return drawMessage(g, "No take loaded", "Select a take from the list to see its waveform.", palette.text);
        if (take.audioMissing)
            return drawMessage(g, "File missing", "The take's metadata exists, but its WAV file is no longer on disk.", palette.danger);
        if (take.loadFailed)
            return drawMessage(g, "Unreadable audio file", "Quorvin can't decode this file.", palette.danger);
        return drawMessage(g, "Loading waveform...", "Preparing a preview of the received take.", palette.textSecondary);
    }

    const double length = thumbnail.getTotalLength();
    const auto bars = barsFor(w);
    // Must come before the key check. The key does not contain the peaks, so new ones have to
    // invalidate the images explicitly.
    if (peaksDirty || peaks.size() != static_cast<size_t>(bars.count))
    {
        recomputePeaks(bars.count, length);
        peaksDirty = false;
        imagesValid = false;
    }

    ImageKey key;
    key.width = w;
    key.height = h;
    // The floor keeps the 1 / scale below finite.
    key.scale = std::max(g.getInternalContext().getPhysicalPixelScaleFactor(), 0.01f);
    // The playhead position is deliberately not part of the key, so moving it reuses both images.
    key.fade = fadeAlpha;
    key.length = length;
    key.palette = palette;
    if (! imagesValid || ! (key == imageKey))
        renderImages(key);

    // Undoes the physical scale, so that one image pixel lands on one device pixel.
    const auto toView = juce::AffineTransform::scale(1.0f / key.scale);
    const auto blit = [&](const juce::Image& image) {
        if (key.scale == 1.0f)
            g.drawImageAt(image, 0, 0);
        else
            g.drawImageTransformed(image, toView);
    };
    blit(baseImage);

    const float px = playheadX(playheadSeconds, length);
    if (px >= 0.0f)
    {
        const int waveHeight = h - std::min(h, 22);
        {
            // The played part: the accent bars up to the playhead, inside the bar area.
            const juce::Graphics::ScopedSaveState saved(g);
            // Whole pixels keep the clip a plain rectangle; the 2 px playhead line covers the
            // truncated edge. For px = 214.7 the clip ends at 214 and the line spans 213.7 to
            // 215.7.
            const int left = static_cast<int>(bars.left);
            g.reduceClipRegion(juce::Rectangle<int>(left, 20, static_cast<int>(px) - left, std::max(waveHeight - 40, 0)));
            blit(playedImage);
        }
        // Drawn after the saved state is restored, because the line reaches above and below the
        // clipped bar area.
        g.setColour(palette.text);
        g.fillRoundedRectangle(px - 1.0f, 8.0f, 2.0f, static_cast<float>(waveHeight - 8), 1.0f);
    }
}
