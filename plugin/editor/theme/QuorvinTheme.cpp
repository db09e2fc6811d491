/*
 * Builds the light and dark palettes, picks installed font faces and paints the shared pieces of
 * the editor's pages. The drawing functions take no palette argument: each that needs one reads
 * current(), which follows a per-thread pointer set by ScopedPalette. A paint routine therefore
 * opens a scope for its component first, or the colours come from the dark fallback. Fonts go a
 * separate way: a weight is resolved to a family and style once per process, and font() and
 * monoFont() only add the height.
 */
#include "editor/theme/QuorvinTheme.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace QuorvinTheme
{
namespace
{
// Sets colours only; the four flags keep their false defaults until makePalette fills them in.
Palette lightColours()
{
    Palette p;
    p.background = juce::Colour(0xFFF3F3F5);
    p.surface = juce::Colour(0xFFFBFBFC);
    p.card = juce::Colour(0xFFFFFFFF);
    p.control = juce::Colour(0xFFF4F4F6);
    p.well = juce::Colour(0xFFF1F1F4);
    p.controlHover = juce::Colour(0xFFE9E9ED);
    p.text = juce::Colour(0xFF1C1C1F);
    p.textSecondary = juce::Colour(0xFF5D5E66);
    p.textTertiary = juce::Colour(0xFF8A8B93);
    // Black at low alpha rather than a fixed grey, so the line darkens whatever lies under it. The
    // dark palette uses white in the same way.
    p.hairline = juce::Colour(0x16000000);
    p.border = juce::Colour(0x24000000);
    p.accent = juce::Colour(0xFFE8294F);
    // The accent's RGB at alpha 0x1F, about 12 percent. Nothing derives it from accent, so the two
    // must be changed together, here and in darkColours.
    p.accentTint = juce::Colour(0x1FE8294F);
    p.indigo = juce::Colour(0xFF5B4FE0);
    p.success = juce::Colour(0xFF1E9E5A);
    p.warning = juce::Colour(0xFFC98A12);
    p.danger = juce::Colour(0xFFD93A3F);
    return p;
}

Palette darkColours()
{
    Palette p;
    p.background = juce::Colour(0xFF0C0D10);
    p.surface = juce::Colour(0xFF111216);
    p.card = juce::Colour(0xFF16171B);
    p.control = juce::Colour(0xFF202127);
    p.well = juce::Colour(0xFF0A0A0D);
    p.controlHover = juce::Colour(0xFF27282F);
    p.text = juce::Colour(0xFFEDEDF0);
    p.textSecondary = juce::Colour(0xFFA1A2AA);
    p.textTertiary = juce::Colour(0xFF6E6F78);
    p.hairline = juce::Colour(0x14FFFFFF);
    p.border = juce::Colour(0x1FFFFFFF);
    p.accent = juce::Colour(0xFFFF375F);
    p.accentTint = juce::Colour(0x29FF375F);
    p.indigo = juce::Colour(0xFF8B7DFF);
    p.success = juce::Colour(0xFF34D27B);
    p.warning = juce::Colour(0xFFF5B544);
    p.danger = juce::Colour(0xFFFF5A5F);
    return p;
}

// Not owned, and null outside any ScopedPalette on this thread. Being per thread, a scope on one
// thread cannot change the colours another is painting with.
thread_local const Palette* activePalette = nullptr;

// Built on a thread's first use and kept until that thread ends, so the returned reference stays
// valid between calls.
const Palette& fallbackPalette()
{
    thread_local const Palette palette = [] {
        SystemAppearanceSnapshot dark;
        dark.dark = true;
        return makePalette(AppearanceMode::Dark, dark);
    }();
    return palette;
}

const char* styleName(Weight weight)
{
    switch (weight)
    {
        case Weight::Medium: return "Medium";
        case Weight::Bold: return "Bold";
        case Weight::Regular:
        default: return "Regular";
    }
}

// The faces named by the design are macOS faces. On Linux the closest installed face
// stands in: Inter for Helvetica Neue (it has the Medium weight the design uses) and
// DejaVu Sans Mono, from which Menlo was made, for Menlo.
const std::array<const char*, 6> sansFamilies { "Helvetica Neue", "Inter", "Nimbus Sans", "TeX Gyre Heros", "Liberation Sans",
                                                 "DejaVu Sans" };
const std::array<const char*, 4> monoFamilies { "Menlo", "DejaVu Sans Mono", "Liberation Mono", "Nimbus Mono PS" };

// The order of the candidates is the order of preference: the first installed one wins, and the
// fallback is returned only when none is installed.
template <size_t N>
juce::String firstInstalledFamily(const std::array<const char*, N>& candidates, const juce::String& fallback)
{
    const auto installed = juce::Font::findAllTypefaceNames();
    for (const char* name : candidates)
        if (installed.contains(name))
            return name;
    return fallback;
}

juce::StringArray styleFallbacks(const juce::String& wanted)
{
    if (wanted == "Medium")
        return { "Medium", "SemiBold", "Semibold", "Regular", "Book", "Roman" };
    if (wanted == "Bold")
        return { "Bold", "SemiBold", "Semibold", "Heavy" };
    return { "Regular", "Book", "Roman", "Normal" };
}

// Tries the exact style, then a family named after the weight, then similar styles, then the
// family's first style. With "Inter" and "Medium", a missing "Medium" style leads to the family
// "Inter Medium" before "Inter" in "SemiBold" is considered. When the family lists no styles at
// all, the wanted style is returned unchanged.
FaceChoice chooseFace(const juce::String& family, const juce::String& wantedStyle)
{
    const auto styles = juce::Font::findAllTypefaceStyles(family);
    if (styles.contains(wantedStyle))
        return { family, wantedStyle };

    // Faces whose weight is part of the family name ("Inter Medium", style "Regular").
    const juce::String weightedFamily = family + " " + wantedStyle;
    const auto weightedStyles = juce::Font::findAllTypefaceStyles(weightedFamily);
    if (! weightedStyles.isEmpty())
        return { weightedFamily, weightedStyles.contains("Regular") ? juce::String("Regular") : weightedStyles[0] };

    for (const auto& candidate : styleFallbacks(wantedStyle))
        if (styles.contains(candidate))
            return { family, candidate };
    return { family, styles.isEmpty() ? wantedStyle : styles[0] };
}

// Guards the array index in resolveSansFace: a Weight cast from an integer such as 7 becomes
// Regular instead of reading past the three entries.
Weight validWeight(Weight weight)
{
    const int w = static_cast<int>(weight);
    return (w >= 0 && w <= 2) ? weight : Weight::Regular;
}
} // namespace

Palette makePalette(AppearanceMode mode, const SystemAppearanceSnapshot& system)
{
    // The system's setting counts only in Auto; an explicit Light or Dark overrides it.
    const bool dark = mode == AppearanceMode::Dark || (mode == AppearanceMode::Auto && system.dark);
    Palette p = dark ? darkColours() : lightColours();
    p.dark = dark;
    p.reduceTransparency = system.reduceTransparency;
    p.increaseContrast = system.increaseContrast;
    p.reduceMotion = system.reduceMotion;

    // Lines get more opaque and the weaker texts move towards the main text colour, which darkens
    // them in light mode and lightens them in dark mode. The light hairline's alpha, for instance,
    // goes from 22 to 48 (22 x 2.2, rounded).
    if (system.increaseContrast)
    {
        p.hairline = p.hairline.withMultipliedAlpha(2.2f);
        p.border = p.border.withMultipliedAlpha(2.2f);
        p.textSecondary = p.textSecondary.interpolatedWith(p.text, 0.35f);
        p.textTertiary = p.textTertiary.interpolatedWith(p.text, 0.30f);
    }
    return p;
}

const Palette& current()
{
    return activePalette != nullptr ? *activePalette : fallbackPalette();
}

const Palette& forComponent(const juce::Component& component)
{
    // getLookAndFeel also searches the component's parents, so a provider set on the editor serves
    // its children too.
    if (auto* provider = dynamic_cast<const PaletteProvider*>(&component.getLookAndFeel()))
        return provider->getPalette();
    return current();
}

// Holds a pointer, not a copy, so the palette must outlive the scope. If the component has no
// provider, forComponent returns the current palette and a nested scope keeps the outer one's
// colours.
ScopedPalette::ScopedPalette(const juce::Component& component) : previous(activePalette)
{
    activePalette = &forComponent(component);
}

// Restoring the saved pointer is right only if scopes end in reverse order on the thread that
// opened them, as local variables do.
ScopedPalette::~ScopedPalette()
{
    activePalette = previous;
}

FaceChoice resolveSansFace(Weight weight)
{
    // The font search runs once, on the first call; fonts installed later are not noticed. The
    // entries must stay in the order of Weight's values, which index them.
    static const std::array<FaceChoice, 3> choices = [] {
        const auto family = firstInstalledFamily(sansFamilies, juce::Font::getDefaultSansSerifFontName());
        return std::array<FaceChoice, 3> { chooseFace(family, styleName(Weight::Regular)), chooseFace(family, styleName(Weight::Medium)),
                                           chooseFace(family, styleName(Weight::Bold)) };
    }();
    return choices[static_cast<size_t>(validWeight(weight))];
}

FaceChoice resolveMonoFace()
{
    static const FaceChoice choice =
        chooseFace(firstInstalledFamily(monoFamilies, juce::Font::getDefaultMonospacedFontName()), styleName(Weight::Regular));
    return choice;
}

juce::Font font(float height, Weight weight)
{
    const auto face = resolveSansFace(weight);
    return juce::Font(face.family, face.style, height);
}

juce::Font monoFont(float height)
{
    const auto face = resolveMonoFace();
    return juce::Font(face.family, face.style, height);
}

void drawPanel(juce::Graphics& g, juce::Rectangle<int> area)
{
    const auto& p = current();
    const auto bounds = area.toFloat();
    // Only light panels cast a shadow. The cast picks withAlpha's 0 to 255 overload; the float one
    // expects 0 to 1.
    if (! p.dark)
        juce::DropShadow(juce::Colours::black.withAlpha(static_cast<juce::uint8>(0x0F)), 10, { 0, 2 }).drawForRectangle(g, area);
    g.setColour(p.card);
    g.fillRoundedRectangle(bounds, 10.0f);
    g.setColour(p.hairline);
    // Moving in by half a pixel keeps the one-pixel stroke wholly inside the area.
    g.drawRoundedRectangle(bounds.reduced(0.5f), 10.0f, 1.0f);
}

void drawPanelHeader(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& title, const juce::String& subtitle)
{
    const auto& p = current();
    // The area is a copy that shrinks as rows are taken. A height of 30 gives the title 22 and
    // leaves the subtitle 8 of its 18.
    const auto titleRow = area.removeFromTop(std::min(22, area.getHeight()));
    g.setColour(p.text);
    g.setFont(font(16.0f, Weight::Bold));
    g.drawFittedText(title, titleRow, juce::Justification::centredLeft, 1);

    if (subtitle.isNotEmpty())
    {
        const auto subtitleRow = area.removeFromTop(std::min(18, area.getHeight()));
        drawEllipsized(g, subtitleRow, subtitle, font(13.0f, Weight::Regular), p.textSecondary, juce::Justification::centredLeft);
    }
}

// Shortens from the end until the text plus three dots fits. At least one character of a non-empty
// text is kept, so in a very narrow width the result can still be too wide.
juce::String ellipsizedText(const juce::String& text, const juce::Font& f, int width)
{
    if (f.getStringWidth(text) <= width)
        return text;

    const int n = text.length();
    int k = n;
    if (n >= 2)
    {
        for (k = n; k >= 2; --k)
            if (f.getStringWidth(text.substring(0, k) + "...") <= width)
                break;
        if (k < 2)
            k = 1;
    }
    // Trimming avoids a gap before the dots: "Hello world" cut at 6 gives "Hello...", not "Hello
    // ...". The fit was measured untrimmed.
    return text.substring(0, k).trimEnd() + "...";
}

void drawEllipsized(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text, juce::Font f, juce::Colour colour,
                    juce::Justification justification)
{
    g.setColour(colour);
    g.setFont(f);
    // The final false turns off drawText's own ellipsis, as the text is already cut.
    g.drawText(ellipsizedText(text, f, area.getWidth()), area.toFloat(), justification, false);
}

void drawWell(juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius)
{
    const auto& p = current();
    g.setColour(p.well);
    g.fillRoundedRectangle(area, cornerRadius);
    g.setColour(p.hairline);
    g.drawRoundedRectangle(area.reduced(0.5f), cornerRadius, 1.0f);
}

void drawStatus(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text, juce::Colour colour)
{
    const auto& p = current();
    g.setColour(colour.withAlpha(static_cast<juce::uint8>(p.dark ? 0x21 : 0x1C)));
    // A radius of half the height rounds the ends fully into a pill.
    g.fillRoundedRectangle(area.toFloat(), static_cast<float>(area.getHeight()) * 0.5f);

    // A width of 100 leaves 78 inside the margins; the dot and the gap take 7 each, so the text
    // gets 64.
    auto inner = area.reduced(11, 0);
    const auto dotStrip = inner.removeFromLeft(std::min(7, inner.getWidth()));
    g.setColour(colour);
    g.fillEllipse(static_cast<float>(dotStrip.getX() + (dotStrip.getWidth() - 7) / 2),
                  static_cast<float>(dotStrip.getY() + (dotStrip.getHeight() - 7) / 2), 7.0f, 7.0f);
    inner.removeFromLeft(std::min(7, inner.getWidth()));

    g.setColour(p.dark ? colour.brighter(0.15f) : colour.darker(0.15f));
    g.setFont(font(12.0f, Weight::Medium));
    g.drawFittedText(text, inner, juce::Justification::centredLeft, 1);
}

void drawSectionLabel(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text)
{
    const auto& p = current();
    g.setColour(p.textTertiary);
    // The kerning factor is a share of the font height, so 0.06 adds about 0.66 pixels between
    // letters.
    g.setFont(font(11.0f, Weight::Bold).withExtraKerningFactor(0.06f));
    g.drawText(text.toUpperCase(), area.toFloat(), juce::Justification::centredLeft, false);
}

void drawValueRow(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& label, const juce::String& value,
                  juce::Colour valueColour, bool monospaced)
{
    const auto& p = current();
    // The label takes at most half the row: a width of 400 splits into 150 and 250, one of 200
    // into 100 and 100.
    const int labelWidth = std::min(150, area.getWidth() / 2);
    const auto labelColumn = area.withWidth(labelWidth);
    const auto valueColumn = area.withTrimmedLeft(labelWidth);
    drawEllipsized(g, labelColumn, label, font(14.0f, Weight::Regular), p.textSecondary, juce::Justification::centredLeft);
    const auto valueFont = monospaced ? monoFont(13.0f) : font(14.0f, Weight::Medium);
    // A fully transparent colour, such as a default juce::Colour, stands for the normal text
    // colour.
    const auto colour = valueColour.getAlpha() == 0 ? p.text : valueColour;
    drawEllipsized(g, valueColumn, value, valueFont, colour, juce::Justification::centredRight);
}
} // namespace QuorvinTheme
