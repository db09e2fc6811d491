#pragma once

#include "editor/theme/Appearance.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The editor's theme: one palette of 17 colours and four flags, the fonts, and the
    drawing functions that every page paints with. */
namespace QuorvinTheme
{
struct Palette
{
    bool dark = false;
    bool reduceTransparency = false;
    bool increaseContrast = false;
    bool reduceMotion = false;

    juce::Colour background;
    juce::Colour surface;
    juce::Colour card;
    juce::Colour control;
    juce::Colour well;
    juce::Colour controlHover;
    juce::Colour text;
    juce::Colour textSecondary;
    juce::Colour textTertiary;
    juce::Colour hairline;
    juce::Colour border;
    juce::Colour accent;
    juce::Colour accentTint;
    juce::Colour indigo;
    juce::Colour success;
    juce::Colour warning;
    juce::Colour danger;

    bool operator==(const Palette&) const = default;
};

enum class Weight : int
{
    Regular = 0,
    Medium = 1,
    Bold = 2
};

/** Implemented by the look-and-feel that holds the editor's current palette. */
class PaletteProvider
{
public:
    virtual ~PaletteProvider() = default;
    virtual const Palette& getPalette() const = 0;
};

/** The palette for a mode and a system snapshot. Pure. */
Palette makePalette(AppearanceMode mode, const SystemAppearanceSnapshot& system);

/** The palette the component is painted with: its look-and-feel's, when that is a
    PaletteProvider, else the calling thread's current palette. */
const Palette& forComponent(const juce::Component& component);

/** The calling thread's current palette: the innermost open scope's, else the dark fallback. */
const Palette& current();

/** Makes a component's palette the thread's current one for the life of the scope. */
class ScopedPalette
{
public:
    explicit ScopedPalette(const juce::Component& component);
    ~ScopedPalette();

    ScopedPalette(const ScopedPalette&) = delete;
    ScopedPalette& operator=(const ScopedPalette&) = delete;

private:
    const Palette* previous;
};

/** The product's sans-serif face ("Helvetica Neue", or the closest installed face). */
juce::Font font(float height, Weight weight);

/** The product's monospaced face ("Menlo", or the closest installed face). */
juce::Font monoFont(float height);

/** The family and style actually used for a requested face (exposed for tests). */
struct FaceChoice
{
    juce::String family;
    juce::String style;
};
FaceChoice resolveSansFace(Weight weight);
FaceChoice resolveMonoFace();

void drawPanel(juce::Graphics& g, juce::Rectangle<int> area);
void drawPanelHeader(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& title, const juce::String& subtitle);
void drawEllipsized(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text, juce::Font font, juce::Colour colour,
                    juce::Justification justification);
void drawWell(juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius);
void drawStatus(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text, juce::Colour colour);
void drawSectionLabel(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& text);
void drawValueRow(juce::Graphics& g, juce::Rectangle<int> area, const juce::String& label, const juce::String& value,
                  juce::Colour valueColour, bool monospaced);

/** The text drawEllipsized draws for a text and a width (exposed for tests). */
juce::String ellipsizedText(const juce::String& text, const juce::Font& font, int width);
} // namespace QuorvinTheme
