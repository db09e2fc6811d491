#pragma once

#include "editor/theme/QuorvinTheme.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** Tags a button with its control style ("primary", "secondary", "ghost", "danger",
    "segment", "tab", "icon") and, when icon is not null, its icon; does not repaint. */
void setStyle(juce::TextButton& button, const char* style, const char* icon);

/** The component's "style" property, "secondary" when absent. */
juce::String styleOf(const juce::Component& component);

/** The component's "active" property, false when absent. */
bool isActive(const juce::Component& component);

/** The editor's one look-and-feel: draws every control from the current palette,
    which it also provides to the theme's drawing functions. */
class QuorvinLookAndFeel : public juce::LookAndFeel_V4, public QuorvinTheme::PaletteProvider
{
public:
    QuorvinLookAndFeel();
    ~QuorvinLookAndFeel() override;

    void drawScrollbar(juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height, bool isScrollbarVertical,
                       int thumbStartPosition, int thumbSize, bool isMouseOver, bool isMouseDown) override;
    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour, bool shouldDrawButtonAsHighlighted,
                              bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
    void drawButtonText(juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getPopupMenuFont() override;
    void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW, int buttonH,
                      juce::ComboBox&) override;
    juce::Font getComboBoxFont(juce::ComboBox&) override;
    void positionComboBoxText(juce::ComboBox&, juce::Label&) override;
    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos, float maxSliderPos,
                          juce::Slider::SliderStyle, juce::Slider&) override;
    juce::Label* createSliderTextBox(juce::Slider&) override;

    const QuorvinTheme::Palette& getPalette() const override { return palette; }

    /** Writes the palette into the framework colour ids of the controls drawn here. */
    void syncColours();

    /** The glyph of an icon name in its 16 x 16 box; empty for an empty name, a circle
        for an unknown one. filled tells whether the glyph is filled rather than stroked. */
    static juce::Path iconPath(const juce::String& icon, bool& filled);

    QuorvinTheme::Palette palette;
};
