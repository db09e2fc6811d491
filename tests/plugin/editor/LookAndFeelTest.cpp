// The look-and-feel: control-style properties, button, toggle, slider and scroll-bar
// looks, the icon glyphs, the colour table and the logo plate.

#include "editor/theme/LogoAssets.h"
#include "editor/theme/QuorvinLookAndFeel.h"

#include <gtest/gtest.h>

namespace
{
// Paints controls through the look-and-feel into cleared images and compares single pixels, ink
// rectangles and colour ids with the palette. Fixture ties the look-and-feel, its palette and a
// parent component together; its paintButton hands back an image that closeColour, sameImage and
// inkBounds then judge. Sliders and the logo are drawn into images of their own, while the icon
// tests read path bounds and paint nothing. The palette has to be set before syncColours copies it
// into the colour table, and the parent has to let go of the look-and-feel before both are
// destroyed.
struct Fixture
{
    // Declared before parent, so it is destroyed after it: members go in reverse order.
    QuorvinLookAndFeel lf;
    juce::Component parent;

    explicit Fixture(bool dark = false)
    {
        SystemAppearanceSnapshot s;
        s.dark = dark;
        lf.palette = QuorvinTheme::makePalette(AppearanceMode::Auto, s);
        // The colour ids hold copies, so findColour would miss the new palette without this call.
        lf.syncColours();
        parent.setLookAndFeel(&lf);
    }
    // JUCE expects no component to refer to a look-and-feel when that is deleted, so the parent
    // drops it first.
    ~Fixture() { parent.setLookAndFeel(nullptr); }

    // Calls the drawing methods directly, so hover and press come from the two flags and not from
    // the mouse. The enabled state, toggle state and properties still come from the button itself,
    // which the caller keeps and can paint again after a change.
    template <typename Button>
    juce::Image paintButton(Button& button, int w, int h, bool highlighted = false, bool down = false)
    {
        parent.setSize(w, h);
        parent.addAndMakeVisible(button);
        button.setBounds(0, 0, w, h);
        // Cleared to transparent, so alpha 0 at a pixel later means that nothing was drawn there.
        juce::Image image(juce::Image::ARGB, w, h, true);
        juce::Graphics g(image);
        // The branch not taken is discarded at compile time; otherwise a TextButton would have to
        // convert to the ToggleButton that drawToggleButton takes.
        if constexpr (std::is_same_v<Button, juce::TextButton>)
        {
            // The colour argument is left transparent black, so a fill found in the image was
            // chosen by the look-and-feel.
            lf.drawButtonBackground(g, button, {}, highlighted, down);
            lf.drawButtonText(g, button, highlighted, down);
        }
        else
        {
            lf.drawToggleButton(g, button, highlighted, down);
        }
        parent.removeChildComponent(&button);
        return image;
    }
};

/** Colours equal within the rounding of premultiplied pixels. */
::testing::AssertionResult closeColour(juce::Colour a, juce::Colour b, int tolerance = 2)
{
    // The channels are bytes but subtract as int, so a difference can be negative and needs
    // std::abs below.
    const int d[] = { a.getAlpha() - b.getAlpha(), a.getRed() - b.getRed(), a.getGreen() - b.getGreen(), a.getBlue() - b.getBlue() };
    // The limit is inclusive: with tolerance 2, a channel that is off by 2 passes and one that is
    // off by 3 fails.
    for (const int x : d)
        if (std::abs(x) > tolerance)
            return ::testing::AssertionFailure() << a.toDisplayString(true) << " vs " << b.toDisplayString(true);
    return ::testing::AssertionSuccess();
}

bool sameImage(const juce::Image& a, const juce::Image& b)
{
    // Compared first because the loops walk only the bounds of the first image.
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

/** The smallest rectangle holding every pixel whose colour is near the given one. */
juce::Rectangle<int> inkBounds(const juce::Image& image, juce::Colour colour, int tolerance = 40)
{
    // The minima start past the far edge and the maxima at -1, so the first matching pixel sets
    // all four; r stays -1 when none matches.
    int l = image.getWidth(), t = image.getHeight(), r = -1, b = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = image.getPixelAt(x, y);
            // Pixels of alpha 128 or less are skipped, which leaves out faint edges and
            // translucent fills of the same hue. Here the tolerance is exclusive: a channel that
            // is off by exactly 40 does not match.
            if (c.getAlpha() > 0x80 && std::abs(c.getRed() - colour.getRed()) < tolerance && std::abs(c.getGreen() - colour.getGreen()) < tolerance
                && std::abs(c.getBlue() - colour.getBlue()) < tolerance)
            {
                l = std::min(l, x);
                t = std::min(t, y);
                r = std::max(r, x);
                b = std::max(b, y);
            }
        }
    // Both ends are counted: ink from x 9 to x 26 is 26 - 9 + 1 = 18 wide. Without ink the result
    // is an empty rectangle at 0, 0.
    return r < 0 ? juce::Rectangle<int>() : juce::Rectangle<int>(l, t, r - l + 1, b - t + 1);
}
} // namespace

TEST(ControlStyle, PropertiesAndTheirDefaults)
{
    juce::TextButton button;
    // The default applies only while no style was ever set; a style set to null further down reads
    // as empty, not as secondary.
    EXPECT_EQ(styleOf(button), "secondary");
    EXPECT_FALSE(isActive(button));

    setStyle(button, "ghost", "copy");
    EXPECT_EQ(styleOf(button), "ghost");
    EXPECT_EQ(button.getProperties()["icon"].toString(), "copy");
    setStyle(button, "primary", nullptr);  // a null icon keeps the earlier one
    EXPECT_EQ(button.getProperties()["icon"].toString(), "copy");
    setStyle(button, nullptr, "");  // an empty icon clears the glyph; a null style is empty
    EXPECT_EQ(button.getProperties()["icon"].toString(), "");
    EXPECT_EQ(styleOf(button), "");
    // The active flag has no setter here: it is written straight into the component's properties,
    // where isActive looks for it.
    button.getProperties().set("active", true);
    EXPECT_TRUE(isActive(button));
}

// Style names are matched with their case, so "Primary" is as unknown as "fancy". Whole images are
// compared, which covers rim and label as well as the fill.
TEST(ControlStyle, UnknownStylesDrawAsSecondary)
{
    Fixture f;
    juce::TextButton secondary("Save"), capital("Save"), unknown("Save");
    setStyle(secondary, "secondary", nullptr);
    setStyle(capital, "Primary", nullptr);
    setStyle(unknown, "fancy", nullptr);
    const auto reference = f.paintButton(secondary, 120, 32);
    EXPECT_TRUE(sameImage(f.paintButton(capital, 120, 32), reference));
    EXPECT_TRUE(sameImage(f.paintButton(unknown, 120, 32), reference));
    // Ties the reference to the palette; three images that are wrong in the same way would pass
    // the comparisons above.
    EXPECT_EQ(reference.getPixelAt(60, 4).getARGB(), f.lf.palette.control.getARGB());
}

// The glyph box is 18 px, centred in 36: (36 - 18) / 2 = 9. A missing glyph fails too, because the
// empty rectangle at 0, 0 does not lie inside a box that starts at 9, 9.
TEST(ButtonLook, IconButtonCentresItsGlyphAndShowsActivity)
{
    Fixture f;
    juce::TextButton settings;
    setStyle(settings, "icon", "settings");
    const auto idle = f.paintButton(settings, 36, 36);
    const auto glyph = inkBounds(idle, f.lf.palette.textSecondary);
    EXPECT_TRUE(juce::Rectangle<int>(9, 9, 18, 18).contains(glyph)) << glyph.toString();
    EXPECT_GE(glyph.getWidth(), 14);
    EXPECT_EQ(idle.getPixelAt(2, 18).getAlpha(), 0);  // no fill when idle

    settings.getProperties().set("active", true);
    const auto active = f.paintButton(settings, 36, 36);
    EXPECT_TRUE(closeColour(active.getPixelAt(2, 18), f.lf.palette.accentTint, 4));
    // The glyph changes to the accent colour. If the tint behind it counted as ink, the bounds
    // would grow beyond the 18 px box and fail.
    EXPECT_TRUE(juce::Rectangle<int>(9, 9, 18, 18).contains(inkBounds(active, f.lf.palette.accent)));
}

TEST(ButtonLook, TabShowsHoverFillAndActiveUnderline)
{
    Fixture f;
    juce::TextButton tab("Takes");
    setStyle(tab, "tab", nullptr);
    const auto hovered = f.paintButton(tab, 100, 40, true, false);
    // Alpha 0x99 is 153 of 255, or 60 %. The pixel is taken at the top of the fill, above the
    // label.
    EXPECT_TRUE(closeColour(hovered.getPixelAt(50, 13), f.lf.palette.controlHover.withAlpha(static_cast<juce::uint8>(0x99))));
    EXPECT_EQ(hovered.getPixelAt(50, 10).getAlpha(), 0);
    // Rows 10 and 29 are empty while row 13 is filled, so the hover fill is a band inside the 40
    // px height and not the whole tab.
    EXPECT_EQ(hovered.getPixelAt(50, 29).getAlpha(), 0);

    tab.getProperties().set("active", true);
    // Painted without the hover flag, so what shows in the bottom rows is the underline alone:
    // rows 38 and 39 carry it and row 36 is clear.
    const auto active = f.paintButton(tab, 100, 40);
    EXPECT_EQ(active.getPixelAt(50, 38).getARGB(), f.lf.palette.accent.getARGB());
    EXPECT_EQ(active.getPixelAt(50, 39).getARGB(), f.lf.palette.accent.getARGB());
    EXPECT_EQ(active.getPixelAt(50, 36).getAlpha(), 0);
    EXPECT_EQ(active.getPixelAt(4, 39).getAlpha(), 0);  // the underline starts 8 px in
}

TEST(ButtonLook, DisabledPrimaryLosesItsAccentAndRim)
{
    Fixture f;
    juce::TextButton go("Go");
    setStyle(go, "primary", nullptr);
    const auto enabled = f.paintButton(go, 80, 32);
    EXPECT_EQ(enabled.getPixelAt(40, 4).getARGB(), f.lf.palette.accent.getARGB());
    go.setEnabled(false);
    const auto disabled = f.paintButton(go, 80, 32);
    EXPECT_EQ(disabled.getPixelAt(40, 4).getARGB(), f.lf.palette.control.getARGB());
    // Row 0 is where a rim would show; when disabled it has the same colour as the fill.
    EXPECT_EQ(disabled.getPixelAt(40, 0).getARGB(), f.lf.palette.control.getARGB());
}

TEST(ToggleLook, SwitchSitsRightAndTextLeft)
{
    Fixture f;
    juce::ToggleButton toggle("Monitor");
    toggle.getProperties().set("description", "Send phone audio to this plugin's output");
    const auto off = f.paintButton(toggle, 200, 40);
    // Track (162, 10, 36, 20): its centre row, left of the thumb at 164..180 when off.
    const auto trackOff = juce::Colours::black.withAlpha(static_cast<juce::uint8>(0x24));
    // With the thumb at 164 to 180, x 190 is bare track.
    EXPECT_TRUE(closeColour(off.getPixelAt(190, 20), trackOff));
    EXPECT_EQ(off.getPixelAt(171, 18).getARGB(), juce::Colours::white.getARGB());
    // x 155 lies in the gap between the text, which ends by 148, and the track, which starts at
    // 162.
    EXPECT_EQ(off.getPixelAt(155, 20).getAlpha(), 0);
    // Title above the middle, description below it, both left of x 148.
    const auto title = inkBounds(off, f.lf.palette.text);
    // The closer tolerance keeps the title out: were its pixels matched as well, the top of this
    // rectangle would be above row 22.
    const auto description = inkBounds(off, f.lf.palette.textSecondary, 20);
    // getBottom is one past the last row, so the title's lowest ink is in row 18 or higher.
    EXPECT_LT(title.getBottom(), 20);
    EXPECT_GE(description.getY(), 22);
    EXPECT_LE(title.getRight(), 148);

    toggle.setToggleState(true, juce::dontSendNotification);
    const auto on = f.paintButton(toggle, 200, 40);
    // The sides have swapped: x 166, under the thumb when off, is now accent track, and x 187 is
    // under the white thumb.
    EXPECT_EQ(on.getPixelAt(166, 20).getARGB(), f.lf.palette.accent.getARGB());
    EXPECT_EQ(on.getPixelAt(187, 18).getARGB(), juce::Colours::white.getARGB());

    // 40 px or narrower: the whole button is the switch column; no text at all.
    juce::ToggleButton narrow("Monitor");
    const auto small = f.paintButton(narrow, 40, 40);
    EXPECT_TRUE(inkBounds(small, f.lf.palette.text).isEmpty());
}

TEST(SliderLook, FillFollowsThePositionAndTheEnabledState)
{
    Fixture f;
    juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    f.parent.addAndMakeVisible(slider);
    // The positions are pixels, not slider values: 10 is the minimum end and 190 the maximum, so
    // 100 is (100 - 10) / 180, exactly half. The slider's own value is never changed.
    auto paintAt = [&](float pos) {
        juce::Image image(juce::Image::ARGB, 200, 30, true);
        juce::Graphics g(image);
        f.lf.drawLinearSlider(g, 10, 0, 180, 30, pos, 10.0f, 190.0f, juce::Slider::LinearHorizontal, slider);
        return image;
    };
    const auto atMinimum = paintAt(10.0f);
    // At the minimum the fill has no length, so the middle of the track must not be accent.
    EXPECT_NE(atMinimum.getPixelAt(100, 15).getARGB(), f.lf.palette.accent.getARGB());
    const auto half = paintAt(100.0f);
    // With the thumb at 100, x 50 is on the filled part and x 100 is on the thumb itself.
    EXPECT_EQ(half.getPixelAt(50, 15).getARGB(), f.lf.palette.accent.getARGB());
    EXPECT_EQ(half.getPixelAt(100, 15).getARGB(), juce::Colours::white.getARGB());
    slider.setEnabled(false);
    const auto disabled = paintAt(100.0f);
    EXPECT_EQ(disabled.getPixelAt(50, 15).getARGB(), f.lf.palette.textTertiary.getARGB());
    EXPECT_EQ(disabled.getPixelAt(100, 15).getARGB(), juce::Colours::white.getARGB());
    f.parent.removeChildComponent(&slider);
}

TEST(IconGlyphs, EveryNamedIconFitsItsBox)
{
    for (const char* name : { "refresh", "folder", "drag", "copy", "play", "stop", "connect", "takes", "live", "settings", "remote", "unknown" })
    {
        // Starts as true so that an outlined icon passes only if iconPath writes false to it.
        bool filled = true;
        const auto path = QuorvinLookAndFeel::iconPath(name, filled);
        const auto box = path.getBounds();
        EXPECT_FALSE(path.isEmpty()) << name;
        // The limits lie evenly about 8: 0.9 from the left and top, and 16 - 15.1 = 0.9 from the
        // right and bottom of a 16 unit box.
        EXPECT_GE(box.getX(), 0.9f) << name;
        EXPECT_GE(box.getY(), 0.9f) << name;
        EXPECT_LE(box.getRight(), 15.1f) << name;
        EXPECT_LE(box.getBottom(), 15.1f) << name;
        const bool shouldFill = juce::String(name) == "play" || juce::String(name) == "stop" || juce::String(name) == "drag";
        EXPECT_EQ(filled, shouldFill) << name;
    }
    bool filled = true;
    // An empty name means no glyph, unlike an unknown name, which still gets a shape.
    EXPECT_TRUE(QuorvinLookAndFeel::iconPath("", filled).isEmpty());
    // An unknown name is the plain circle (3.2, 3.2, 9.6, 9.6).
    const auto circle = QuorvinLookAndFeel::iconPath("nothing", filled).getBounds();
    EXPECT_NEAR(circle.getX(), 3.2f, 1e-4f);
    EXPECT_NEAR(circle.getY(), 3.2f, 1e-4f);
    EXPECT_NEAR(circle.getWidth(), 9.6f, 1e-4f);
    EXPECT_NEAR(circle.getHeight(), 9.6f, 1e-4f);
}

TEST(ColourTable, FollowsThePalette)
{
    Fixture f(true);
    // A reference, so it follows the palette replaced further down; the table holds copies of the
    // dark colours.
    const auto& p = f.lf.palette;
    const auto clear = juce::Colours::transparentBlack;
    const std::pair<int, juce::Colour> table[] = {
        { 0x1005700, p.background },    { 0x1000102, p.text },          { 0x1000103, p.text },         { 0x1006501, p.text },
        { 0x1000281, p.text },          { 0x1001400, p.textSecondary }, { 0x1001700, clear },          { 0x1001500, clear },
        { 0x1001600, p.accentTint },    { 0x1000200, p.well },          { 0x1000201, p.text },         { 0x1000205, p.hairline },
        { 0x1000206, p.accent },        { 0x1000202, p.accentTint },    { 0x1000204, p.accent },       { 0x1002800, clear },
        { 0x1002810, clear },           { 0x1000B00, p.control },       { 0x1000C00, p.border },       { 0x1000A00, p.text },
        { 0x1000E00, p.textSecondary }, { 0x1000700, p.control },       { 0x1000600, p.text },         { 0x1000601, p.textTertiary },
        { 0x1000900, p.accentTint },    { 0x1000800, p.text },          { 0x1001B00, p.control },      { 0x1001C00, p.text },
        { 0x1001C10, p.border },
    };
    for (const auto& [id, colour] : table)
        EXPECT_EQ(f.lf.findColour(id).getARGB(), colour.getARGB()) << juce::String::toHexString(id);

    // Switches the same object from dark to light, so syncColours has to overwrite ids that are
    // already set.
    f.lf.palette = QuorvinTheme::makePalette(AppearanceMode::Light, {});
    f.lf.syncColours();
    EXPECT_EQ(f.lf.findColour(juce::ResizableWindow::backgroundColourId).getARGB(), 0xFFF3F3F5u);
    // Compares addresses: getPalette must hand out the member itself, not a second palette that
    // could fall behind.
    EXPECT_TRUE(&f.lf.getPalette() == &f.lf.palette);
}

TEST(Logo, PlateAndStretchedArtwork)
{
    const auto& art = QuorvinLogo::artwork();
    ASSERT_TRUE(art.isValid());
    EXPECT_LT(art.getWidth(), 512);  // cropped to the visible artwork

    juce::Image image(juce::Image::ARGB, 100, 100, true);
    {
        // The context ends with this block, so the drawing is finished before pixels are read.
        juce::Graphics g(image);
        QuorvinLogo::draw(g, { 0.0f, 0.0f, 100.0f, 100.0f }, 12.0f);
    }
    EXPECT_EQ(image.getPixelAt(0, 0).getAlpha(), 0);                           // rounded corner
    // Pixel 7 is halfway across the 14 px margin, where only the plate can show.
    EXPECT_EQ(image.getPixelAt(7, 50).getARGB(), juce::Colours::white.getARGB()); // plate, outside the inset
    EXPECT_EQ(image.getPixelAt(50, 7).getARGB(), juce::Colours::white.getARGB());
    // The artwork fills the inset square (14, 14, 72, 72), stretched to its edges.
    const auto ink = inkBounds(image, juce::Colour(0xFFE8294F), 60).getUnion(inkBounds(image, juce::Colour(0xFF5B4FE0), 60));
    // Neither colour need reach all four sides, so the two rectangles are joined. The far edges
    // are 14 + 72 = 86, and 2 px allow for soft edges from scaling.
    EXPECT_NEAR(ink.getX(), 14, 2);
    EXPECT_NEAR(ink.getY(), 14, 2);
    EXPECT_NEAR(ink.getRight(), 86, 2);
    EXPECT_NEAR(ink.getBottom(), 86, 2);

    // Shorter than 28 % of its width: only the plate shows.
    juce::Image flat(juce::Image::ARGB, 100, 20, true);
    {
        juce::Graphics g(flat);
        // Two insets of 14 take 28 px and the plate is 20 high, so no room is left for the
        // artwork.
        QuorvinLogo::draw(g, { 0.0f, 0.0f, 100.0f, 20.0f }, 4.0f);
    }
    EXPECT_EQ(flat.getPixelAt(50, 10).getARGB(), juce::Colours::white.getARGB());
    EXPECT_TRUE(inkBounds(flat, juce::Colour(0xFFE8294F), 60).isEmpty());

    // No artwork (a logo that does not decode): nothing at all, not even the plate.
    juce::Image none(juce::Image::ARGB, 40, 40, true);
    {
        juce::Graphics g(none);
        // Takes the image as an argument, so a null one can stand for artwork that failed to load.
        QuorvinLogo::drawArtwork(g, { 0.0f, 0.0f, 40.0f, 40.0f }, 7.0f, juce::Image());
    }
    EXPECT_EQ(none.getPixelAt(20, 20).getAlpha(), 0);
}

TEST(Logo, ArtworkCropCountsVisibleNonWhitePixelsOnly)
{
    juce::Image image(juce::Image::ARGB, 50, 40, true);
    EXPECT_EQ(QuorvinLogo::artworkBounds(image), image.getBounds());  // nothing counts: uncropped
    image.setPixelAt(1, 1, juce::Colours::white);                      // near-white does not count
    image.setPixelAt(2, 2, juce::Colour(0x10FF0000));                  // alpha 16 does not count
    EXPECT_EQ(QuorvinLogo::artworkBounds(image), image.getBounds());
    image.setPixelAt(7, 5, juce::Colour(0x11F4F4F4));                  // alpha 17 and below 245 counts
    image.setPixelAt(30, 20, juce::Colours::black);
    // Both corner pixels are included: 30 - 7 + 1 = 24 wide and 20 - 5 + 1 = 16 high. The two
    // ignored pixels at 1, 1 and 2, 2 would have moved the corner.
    EXPECT_EQ(QuorvinLogo::artworkBounds(image), juce::Rectangle<int>(7, 5, 24, 16));
}
