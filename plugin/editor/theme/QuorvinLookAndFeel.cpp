/*
 * Draws the editor's buttons, toggles, combo boxes, sliders and scroll bars in the colours of one
 * palette. Components carry the properties "style", "icon", "active" and "description", which the
 * drawing methods read back at each paint, so a button needs no subclass to look different. These
 * methods use the palette directly, while syncColours() copies it into JUCE colour ids for the
 * parts JUCE draws itself; the two agree only if syncColours() runs after a palette change. A
 * button's background and text are drawn by separate methods that branch on the same style and
 * active flag.
 */
#include "editor/theme/QuorvinLookAndFeel.h"

#include <algorithm>
#include <cmath>

using QuorvinTheme::Weight;

// A null style is stored as an empty string, which gets the same look as "secondary". A null icon
// leaves an earlier icon in place; an empty string removes it. Setting properties does not
// repaint, so a change on a visible button needs its own repaint.
void setStyle(juce::TextButton& button, const char* style, const char* icon)
{
    button.getProperties().set("style", juce::String(style != nullptr ? style : ""));
    if (icon != nullptr)
        button.getProperties().set("icon", juce::String(icon));
}

juce::String styleOf(const juce::Component& component)
{
    const auto* value = component.getProperties().getVarPointer("style");
    // An untagged button counts as "secondary". No branch tests for that name: it lands in the
    // final else of the drawing code, as does any unknown style.
    return value != nullptr ? value->toString() : juce::String("secondary");
}

bool isActive(const juce::Component& component)
{
    const auto* value = component.getProperties().getVarPointer("active");
    return value != nullptr && static_cast<bool>(*value);
}

namespace
{
juce::String iconOf(const juce::Component& component)
{
    const auto* value = component.getProperties().getVarPointer("icon");
    return value != nullptr ? value->toString() : juce::String();
}

juce::String descriptionOf(const juce::Component& component)
{
    const auto* value = component.getProperties().getVarPointer("description");
    return value != nullptr ? value->toString() : juce::String();
}

juce::Colour withAlphaByte(juce::Colour colour, int alpha)
{
    // Replaces the colour's alpha, where withMultipliedAlpha() scales it. The cast selects the
    // byte overload, in which 0x80 is about half; a plain int would be ambiguous between the byte
    // and float ones.
    return colour.withAlpha(static_cast<juce::uint8>(alpha));
}

/** The bounds inset by half a pixel on every side, never negative. */
juce::Rectangle<float> outlineBounds(juce::Rectangle<float> bounds)
{
    // A 1 px stroke centred at 0.5 covers 0 to 1, a whole pixel inside the component; on the raw
    // bounds half of it would be clipped away.
    return bounds.reduced(0.5f);
}

void fillAndOutline(juce::Graphics& g, juce::Rectangle<float> bounds, float radius, juce::Colour fill, const juce::Colour* outline)
{
    g.setColour(fill);
    g.fillRoundedRectangle(bounds, radius);
    if (outline != nullptr)
    {
        g.setColour(*outline);
        g.drawRoundedRectangle(outlineBounds(bounds), radius, 1.0f);
    }
}

void addRoundedRect(juce::Path& p, float x, float y, float w, float h, float r)
{
    p.addRoundedRectangle(x, y, w, h, r);
}

void addLine(juce::Path& p, float x1, float y1, float x2, float y2)
{
    p.startNewSubPath(x1, y1);
    p.lineTo(x2, y2);
}
} // namespace

QuorvinLookAndFeel::QuorvinLookAndFeel()
{
    // The snapshot is filled by hand, so construction does not read the system's settings and the
    // colours are set from the start.
    SystemAppearanceSnapshot dark;
    dark.dark = true;
    palette = QuorvinTheme::makePalette(AppearanceMode::Dark, dark);
    syncColours();
}

QuorvinLookAndFeel::~QuorvinLookAndFeel() = default;

void QuorvinLookAndFeel::syncColours()
{
    const auto& p = palette;
    const auto clear = juce::Colours::transparentBlack;
    setColour(juce::ResizableWindow::backgroundColourId, p.background);
    setColour(juce::TextButton::textColourOffId, p.text);
    setColour(juce::TextButton::textColourOnId, p.text);
    setColour(juce::ToggleButton::textColourId, p.text);
    setColour(juce::Label::textColourId, p.text);
    setColour(juce::Slider::textBoxTextColourId, p.textSecondary);
    setColour(juce::Slider::textBoxOutlineColourId, clear);
    setColour(juce::Slider::textBoxBackgroundColourId, clear);
    setColour(juce::Slider::textBoxHighlightColourId, p.accentTint);
    setColour(juce::TextEditor::backgroundColourId, p.well);
    setColour(juce::TextEditor::textColourId, p.text);
    setColour(juce::TextEditor::outlineColourId, p.hairline);
    setColour(juce::TextEditor::focusedOutlineColourId, p.accent);
    setColour(juce::TextEditor::highlightColourId, p.accentTint);
    setColour(juce::CaretComponent::caretColourId, p.accent);
    setColour(juce::ListBox::backgroundColourId, clear);
    setColour(juce::ListBox::outlineColourId, clear);
    setColour(juce::ComboBox::backgroundColourId, p.control);
    setColour(juce::ComboBox::outlineColourId, p.border);
    setColour(juce::ComboBox::textColourId, p.text);
    setColour(juce::ComboBox::arrowColourId, p.textSecondary);
    setColour(juce::PopupMenu::backgroundColourId, p.control);
    setColour(juce::PopupMenu::textColourId, p.text);
    setColour(juce::PopupMenu::headerTextColourId, p.textTertiary);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, p.accentTint);
    setColour(juce::PopupMenu::highlightedTextColourId, p.text);
    setColour(juce::TooltipWindow::backgroundColourId, p.control);
    setColour(juce::TooltipWindow::textColourId, p.text);
    setColour(juce::TooltipWindow::outlineColourId, p.border);
}

void QuorvinLookAndFeel::drawScrollbar(juce::Graphics& g, juce::ScrollBar&, int x, int y, int width, int height,
                                       bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool isMouseOver,
                                       bool isMouseDown)
{
    const int alpha = isMouseDown ? 0xB2 : (isMouseOver ? 0x80 : 0x52);
    g.setColour(withAlphaByte(palette.textTertiary, alpha));
    // The thumb is shortened by 2 px at each end: start 10 and size 30 paint 12 to 38, and a size
    // of 4 or less paints nothing. JUCE gives the start in component coordinates, so x or y is
    // added only across the bar.
    const float start = static_cast<float>(thumbStartPosition) + 2.0f;
    const float length = static_cast<float>(thumbSize) - 4.0f;
    if (length <= 0.0f)
        return;
    if (isScrollbarVertical)
        g.fillRoundedRectangle(static_cast<float>(x) + static_cast<float>(width) / 2.0f - 2.0f, start, 4.0f, length, 2.0f);
    else
        g.fillRoundedRectangle(start, static_cast<float>(y) + static_cast<float>(height) / 2.0f - 2.0f, length, 4.0f, 2.0f);
}

// The colour JUCE passes is ignored; palette and style decide. JUCE reports a pressed button as
// highlighted too, so a branch that gives the two different looks must test down first.
void QuorvinLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour&, bool highlighted, bool down)
{
    const auto& p = palette;
    const auto style = styleOf(button);
    const bool active = isActive(button);
    const float w = static_cast<float>(button.getWidth());
    const float h = static_cast<float>(button.getHeight());
    const juce::Rectangle<float> bounds(0.0f, 0.0f, w, h);
    const bool enabled = button.isEnabled();

    if (style == "tab")
    {
        if (active)
        {
            g.setColour(p.accent);
            // The active mark is a 2 px line on the bottom edge, 8 px in from each side: a 100 px
            // wide tab gets 8 to 92. The min and max calls keep the sizes from going negative on
            // tiny tabs.
            g.fillRoundedRectangle(8.0f, h - std::min(h, 2.0f), std::max(w - 16.0f, 0.0f), std::min(h, 2.0f), 1.0f);
        }
        else if (down || highlighted)
        {
            g.setColour(withAlphaByte(p.controlHover, down ? 0xE6 : 0x99));
            g.fillRoundedRectangle(0.0f, 12.0f, w, std::max(h - 24.0f, 0.0f), 7.0f);
        }
    }
    else if (style == "segment")
    {
        if (active)
        {
            const auto outline = p.border;
            fillAndOutline(g, bounds, 5.0f, p.dark ? p.controlHover : p.card, &outline);
        }
        else if (highlighted)
        {
            fillAndOutline(g, bounds, 5.0f, withAlphaByte(p.controlHover, 0x80), nullptr);
        }
    }
    else if (style == "icon")
    {
        if (active)
            fillAndOutline(g, bounds, 7.0f, p.accentTint, nullptr);
        else if (down)
            fillAndOutline(g, bounds, 7.0f, withAlphaByte(p.controlHover, 0xFF), nullptr);
        else if (highlighted)
            fillAndOutline(g, bounds, 7.0f, withAlphaByte(p.controlHover, 0xCC), nullptr);
    }
    else if (style == "primary" || style == "danger")
    {
        const auto base = style == "primary" ? p.accent : p.danger;
        const auto rim = withAlphaByte(juce::Colours::white, 0x1A);
        // Disabled is tested first, so such a button loses both its base colour and its rim. The
        // rim is white at 0x1A, about 10%.
        if (! enabled)
            fillAndOutline(g, bounds, 7.0f, p.control, nullptr);
        else if (down)
            fillAndOutline(g, bounds, 7.0f, base.darker(0.15f), &rim);
        else if (highlighted)
            fillAndOutline(g, bounds, 7.0f, base.brighter(0.08f), &rim);
        else
            fillAndOutline(g, bounds, 7.0f, base, &rim);
    }
    else if (style == "ghost")
    {
        if (enabled && (highlighted || down))
            fillAndOutline(g, bounds, 7.0f, p.controlHover, nullptr);
    }
    else
    {
        if (! enabled)
        {
            const auto outline = p.border.withMultipliedAlpha(0.6f);
            fillAndOutline(g, bounds, 7.0f, p.control.withMultipliedAlpha(0.6f), &outline);
        }
        else
        {
            const auto fill = down ? p.controlHover.darker(0.05f) : (highlighted ? p.controlHover : p.control);
            fillAndOutline(g, bounds, 7.0f, fill, &p.border);
        }
    }

    // Drawn last, over any style. A 2 px stroke centred 1 px inside the edge covers 0 to 2, so
    // none of it is clipped.
    if (button.hasKeyboardFocus(false))
    {
        g.setColour(withAlphaByte(p.accent, 0xE6));
        g.drawRoundedRectangle(1.0f, 1.0f, std::max(w - 2.0f, 0.0f), std::max(h - 2.0f, 0.0f), 7.0f, 2.0f);
    }
}

// The button height is ignored. drawButtonText() measures and draws with this same font, so its
// centring still holds when a size changes here.
juce::Font QuorvinLookAndFeel::getTextButtonFont(juce::TextButton& button, int)
{
    return QuorvinTheme::font(styleOf(button) == "tab" ? 14.0f : 13.5f, Weight::Medium);
}

// Coordinates lie in a 16 x 16 box centred on (8, 8); drawButtonText() relies on that size to
// place the glyph. The output filled tells the caller whether to fill or stroke the path. An empty
// name gives an empty path, an unknown one the plain circle of the final else.
juce::Path QuorvinLookAndFeel::iconPath(const juce::String& icon, bool& filled)
{
    juce::Path p;
    filled = false;
    if (icon.isEmpty())
        return p;

    if (icon == "connect")
    {
        addRoundedRect(p, 4.32f, 0.96f, 7.36f, 14.08f, 1.6f);
        addLine(p, 6.88f, 12.8f, 9.12f, 12.8f);
    }
    else if (icon == "takes")
    {
        addRoundedRect(p, 1.28f, 2.24f, 13.44f, 11.52f, 1.92f);
        addLine(p, 4.16f, 5.76f, 4.16f, 10.24f);
        addLine(p, 6.08f, 3.84f, 6.08f, 12.16f);
        addLine(p, 8.0f, 6.4f, 8.0f, 9.6f);
        addLine(p, 9.92f, 4.48f, 9.92f, 11.52f);
        addLine(p, 11.84f, 6.08f, 11.84f, 9.92f);
    }
    else if (icon == "live")
    {
        addRoundedRect(p, 5.6f, 0.96f, 4.8f, 8.32f, 2.4f);
        p.startNewSubPath(3.2f, 7.04f);
        // The curve's lowest point is y = 0.25 * 7.04 + 0.75 * 12.8 = 11.36. With the 1.52 stroke
        // it reaches 12.12, where it overlaps the rounded end of the stem that starts at 12.16.
        p.cubicTo(3.2f, 12.8f, 12.8f, 12.8f, 12.8f, 7.04f);
        addLine(p, 8.0f, 12.16f, 8.0f, 15.04f);
        addLine(p, 5.44f, 15.04f, 10.56f, 15.04f);
    }
    else if (icon == "settings")
    {
        for (int k = 0; k < 8; ++k)
        {
            // Spokes 45 degrees apart run from radius 4.8 to 7.04; k = 0 goes from (12.8, 8) to
            // (15.04, 8). They begin just outside the ring of radius 4.48, and the stroke width
            // closes the gap.
            const float angle = static_cast<float>(k) * juce::MathConstants<float>::pi / 4.0f;
            const float c = std::cos(angle), s = std::sin(angle);
            addLine(p, 8.0f + 4.8f * c, 8.0f + 4.8f * s, 8.0f + 7.04f * c, 8.0f + 7.04f * s);
        }
        p.addEllipse(3.52f, 3.52f, 8.96f, 8.96f);
        p.addEllipse(6.08f, 6.08f, 3.84f, 3.84f);
    }
    else if (icon == "remote")
    {
        p.addEllipse(1.28f, 1.28f, 13.44f, 13.44f);
        p.addEllipse(4.9088f, 1.28f, 6.1824f, 13.44f);
        addLine(p, 1.28f, 8.0f, 14.72f, 8.0f);
    }
    else if (icon == "refresh")
    {
        // JUCE measures arc angles clockwise from the top. Going from 0.5 to 6.1832 (2 pi - 0.1)
        // leaves a gap of 0.6 radians there, and the arc's start, about (10.6, 3.2), lies near the
        // arrowhead's corner drawn next.
        p.addCentredArc(8.0f, 8.0f, 5.44f, 5.44f, 0.0f, 0.5f, 6.1832f, true);
        p.startNewSubPath(9.92f, 1.28f);
        p.lineTo(11.2f, 3.84f);
        p.lineTo(8.48f, 4.8f);
    }
    else if (icon == "play")
    {
        p.addTriangle(4.16f, 2.24f, 4.16f, 13.76f, 13.76f, 8.0f);
        filled = true;
    }
    else if (icon == "stop")
    {
        addRoundedRect(p, 3.52f, 3.52f, 8.96f, 8.96f, 1.28f);
        filled = true;
    }
    else if (icon == "drag")
    {
        for (const float x : { 4.8f, 9.28f })
            for (const float y : { 2.88f, 7.2f, 11.52f })
                p.addEllipse(x, y, 2.24f, 2.24f);
        filled = true;
    }
    else if (icon == "folder")
    {
        p.startNewSubPath(1.28f, 4.16f);
        p.lineTo(6.08f, 4.16f);
        p.lineTo(7.68f, 5.76f);
        p.lineTo(14.72f, 5.76f);
        p.lineTo(14.72f, 13.12f);
        p.lineTo(1.28f, 13.12f);
        p.closeSubPath();
    }
    else if (icon == "copy")
    {
        addRoundedRect(p, 4.8f, 4.8f, 9.28f, 9.28f, 1.6f);
        p.startNewSubPath(11.2f, 2.88f);
        p.lineTo(11.2f, 1.92f);
        p.lineTo(1.92f, 1.92f);
        p.lineTo(1.92f, 11.2f);
        p.lineTo(2.88f, 11.2f);
    }
    else
    {
        p.addEllipse(3.2f, 3.2f, 9.6f, 9.6f);
    }
    return p;
}

void QuorvinLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool)
{
    const auto& p = palette;
    const auto style = styleOf(button);
    const bool active = isActive(button);
    const float w = static_cast<float>(button.getWidth());
    const float h = static_cast<float>(button.getHeight());

    juce::Colour textColour;
    // Disabled is tested first so that it overrides the text colour of every style; the accent of
    // an active tab's icon is chosen separately below.
    if (! button.isEnabled())
        textColour = p.textTertiary.withMultipliedAlpha(0.85f);
    else if (style == "primary" || style == "danger")
        textColour = juce::Colours::white;
    else if (style == "icon")
        textColour = active ? p.accent : (highlighted ? p.text : p.textSecondary);
    else if (style == "tab" || style == "segment" || style == "ghost")
        textColour = (active || highlighted) ? p.text : p.textSecondary;
    else
        textColour = p.text;

    const auto iconColour = (style == "tab" && active) ? p.accent : textColour;
    const auto f = getTextButtonFont(button, button.getHeight());
    const auto text = button.getButtonText();
    const float textWidth = text.isEmpty() ? 0.0f : static_cast<float>(f.getStringWidth(text));
    const auto icon = iconOf(button);
    // The glyph is 16 px wide; 8 px of gap are added only when text follows.
    const float iconAdvance = icon.isEmpty() ? 0.0f : (text.isEmpty() ? 16.0f : 24.0f);
    // Icon and text are centred as one group that starts no further left than 8. With w = 120,
    // text 40 and advance 24, startX is 60 - 32 = 28, the text begins at 52 and has 120 - 28 - 24
    // - 6 = 62 px.
    const float startX = std::max(w / 2.0f - (textWidth + iconAdvance) / 2.0f, 8.0f);

    if (icon.isNotEmpty())
    {
        bool filled = false;
        auto glyph = iconPath(icon, filled);
        glyph.applyTransform(juce::AffineTransform::translation(startX, h / 2.0f - 8.0f));
        g.setColour(iconColour);
        if (filled)
            g.fillPath(glyph);
        else
            g.strokePath(glyph, juce::PathStrokeType(1.52f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }

    if (text.isNotEmpty())
    {
        const int x = juce::roundToInt(startX + iconAdvance);
        const int width = juce::roundToInt(w - startX - iconAdvance - 6.0f);
        g.setColour(textColour);
        g.setFont(f);
        g.drawFittedText(text, { x, 0, std::max(width, 0), button.getHeight() }, juce::Justification::centredLeft, 1, 0.9f);
    }
}

void QuorvinLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool)
{
    const auto& p = palette;
    const int w = button.getWidth();
    const int h = button.getHeight();
    const bool enabled = button.isEnabled();
    const bool on = button.getToggleState();

    const int columnWidth = std::min(40, w);
    const juce::Rectangle<int> column(w - columnWidth, 0, columnWidth, h);
    // The 36 x 20 track is centred in a 40 px column at the right edge: w = 300 and h = 40 give a
    // column at x = 260 and a track at (262, 10).
    const juce::Rectangle<int> track(column.getX() + (column.getWidth() - 36) / 2, column.getY() + (column.getHeight() - 20) / 2, 36, 20);

    juce::Colour trackColour = on ? p.accent
                                  : withAlphaByte(p.dark ? juce::Colours::white : juce::Colours::black, highlighted ? 0x33 : 0x24);
    if (! enabled)
        trackColour = trackColour.withMultipliedAlpha(0.45f);
    g.setColour(trackColour);
    g.fillRoundedRectangle(track.toFloat(), 10.0f);

    // The 16 px thumb keeps a 2 px margin at either end: it covers 2 to 18 of the 36 px track when
    // off and 18 to 34 when on.
    const juce::Rectangle<float> thumb(static_cast<float>(track.getX() + (on ? 18 : 2)), static_cast<float>(track.getY() + 2), 16.0f, 16.0f);
    juce::Path thumbPath;
    thumbPath.addEllipse(thumb);
    juce::DropShadow(withAlphaByte(juce::Colours::black, 0x40), 3, { 0, 1 }).drawForPath(g, thumbPath);
    g.setColour(enabled ? juce::Colours::white : withAlphaByte(juce::Colours::white, 0xB2));
    g.fillPath(thumbPath);

    // The switch column and a 12 px gap are left out, so w = 300 leaves 248 for text.
    const juce::Rectangle<int> textColumn(0, 0, std::max(w - 40 - 12, 0), h);
    const auto titleColour = enabled ? p.text : p.textTertiary;
    const auto description = descriptionOf(button);
    const auto titleFont = QuorvinTheme::font(14.0f, Weight::Medium);
    if (description.isEmpty())
    {
        QuorvinTheme::drawEllipsized(g, textColumn, button.getButtonText(), titleFont, titleColour, juce::Justification::centredLeft);
    }
    else
    {
        // The title is bottom-aligned above the middle and the description top-aligned below it,
        // so the pair stays together at any height: h = 40 gives the areas 0 to 19 and 22 to 40.
        const int half = h / 2;
        const juce::Rectangle<int> titleArea(textColumn.getX(), 0, textColumn.getWidth(), std::max(half - 1, 0));
        const juce::Rectangle<int> descriptionArea(textColumn.getX(), half + 2, textColumn.getWidth(), std::max(h - half - 2, 0));
        QuorvinTheme::drawEllipsized(g, titleArea, button.getButtonText(), titleFont, titleColour, juce::Justification::bottomLeft);
        QuorvinTheme::drawEllipsized(g, descriptionArea, description, QuorvinTheme::font(12.5f, Weight::Regular), p.textSecondary,
                                     juce::Justification::topLeft);
    }
}

juce::Font QuorvinLookAndFeel::getPopupMenuFont()
{
    return QuorvinTheme::font(14.0f, Weight::Regular);
}

void QuorvinLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int, int, int, int, juce::ComboBox& box)
{
    const auto& p = palette;
    const bool enabled = box.isEnabled();
    const juce::Rectangle<float> bounds(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    const auto fill = ! enabled ? p.control.withMultipliedAlpha(0.6f) : (isButtonDown ? p.controlHover : p.control);
    // Passing true also counts focus held by a child, such as the text field of an editable box.
    const auto outline = box.hasKeyboardFocus(true) ? p.accent : p.border;
    fillAndOutline(g, bounds, 7.0f, fill, &outline);

    // The 9 x 5 arrow is centred 20 px from the right edge: width 200 puts it at 175.5 to 184.5.
    // positionComboBoxText() ends the label at width - 32, here 168, to stay clear of it, so
    // change the two together.
    const float x0 = static_cast<float>(width) - 24.5f;
    const float y0 = static_cast<float>(height - 5) / 2.0f;
    juce::Path arrow;
    arrow.startNewSubPath(x0, y0);
    arrow.lineTo(x0 + 4.5f, y0 + 5.0f);
    arrow.lineTo(x0 + 9.0f, y0);
    g.setColour(enabled ? p.textSecondary : p.textTertiary);
    g.strokePath(arrow, juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font QuorvinLookAndFeel::getComboBoxFont(juce::ComboBox&)
{
    return QuorvinTheme::font(14.0f, Weight::Regular);
}

void QuorvinLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    label.setBounds(4, 1, box.getWidth() - 36, box.getHeight() - 2);
    label.setFont(getComboBoxFont(box));
}

void QuorvinLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                                          float maxSliderPos, juce::Slider::SliderStyle style, juce::Slider& slider)
{
    // Other linear styles, such as vertical and two-value ones, keep JUCE's stock drawing.
    if (style != juce::Slider::LinearHorizontal)
    {
        juce::LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        return;
    }
    const auto& p = palette;
    const float fx = static_cast<float>(x);
    const float cy = static_cast<float>(y) + static_cast<float>(height) / 2.0f;

    g.setColour(withAlphaByte(p.dark ? juce::Colours::white : juce::Colours::black, 0x1A));
    g.fillRoundedRectangle(fx, cy - 2.0f, static_cast<float>(width), 4.0f, 2.0f);

    // sliderPos is a pixel position in the same coordinates as x, not the slider's value: x = 8
    // and sliderPos = 58 fill 50 px.
    const float fillWidth = std::max(sliderPos - fx, 0.0f);
    if (fillWidth > 0.0f)
    {
        g.setColour(slider.isEnabled() ? p.accent : p.textTertiary);
        g.fillRoundedRectangle(fx, cy - 2.0f, fillWidth, 4.0f, 2.0f);
    }

    juce::Path thumb;
    thumb.addEllipse(sliderPos - 8.0f, cy - 8.0f, 16.0f, 16.0f);
    juce::DropShadow(withAlphaByte(juce::Colours::black, 0x59), 4, { 0, 1 }).drawForPath(g, thumb);
    g.setColour(juce::Colours::white);
    g.fillPath(thumb);
}

juce::Label* QuorvinLookAndFeel::createSliderTextBox(juce::Slider& slider)
{
    // The base class allocates the label and the slider that asked for it takes ownership, so it
    // must not be kept or deleted here.
    auto* label = juce::LookAndFeel_V4::createSliderTextBox(slider);
    label->setFont(QuorvinTheme::monoFont(12.5f));
    label->setJustificationType(juce::Justification::centredRight);
    return label;
}
