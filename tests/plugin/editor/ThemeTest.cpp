// The theme: palettes from mode and system snapshot, how components find their
// palette, the fonts actually used, and the drawing functions' rules.

#include "editor/theme/QuorvinLookAndFeel.h"
#include "editor/theme/QuorvinTheme.h"

#include <gtest/gtest.h>

#include <stdexcept>

using QuorvinTheme::Palette;

namespace
{
// The flags come in the order dark, transparency, contrast, motion, and all but the first default
// to off, so a case spells out only what it is about: snapshot(false, false, true) is a light
// system with increased contrast.
SystemAppearanceSnapshot snapshot(bool dark, bool transparency = false, bool contrast = false, bool motion = false)
{
    SystemAppearanceSnapshot s;
    s.dark = dark;
    s.reduceTransparency = transparency;
    s.increaseContrast = contrast;
    s.reduceMotion = motion;
    return s;
}

// Flattens a palette into 17 values so that it can be compared entry by entry with the tables
// below. The order here is the order of those tables and of the indices in withContrast(), so a
// colour added or moved here must be added or moved there too.
std::vector<juce::uint32> colours(const Palette& p)
{
    return { p.background.getARGB(), p.surface.getARGB(), p.card.getARGB(), p.control.getARGB(), p.well.getARGB(),
             p.controlHover.getARGB(), p.text.getARGB(), p.textSecondary.getARGB(), p.textTertiary.getARGB(),
             p.hairline.getARGB(), p.border.getARGB(), p.accent.getARGB(), p.accentTint.getARGB(), p.indigo.getARGB(),
             p.success.getARGB(), p.warning.getARGB(), p.danger.getARGB() };
}

// Values are 0xAARRGGBB in the order of colours(). Hairline and border are black with a low alpha,
// 0x16 being 22 of 255, so they darken whatever lies beneath them.
const std::vector<juce::uint32> lightTable = { 0xFFF3F3F5, 0xFFFBFBFC, 0xFFFFFFFF, 0xFFF4F4F6, 0xFFF1F1F4, 0xFFE9E9ED,
                                               0xFF1C1C1F, 0xFF5D5E66, 0xFF8A8B93, 0x16000000, 0x24000000, 0xFFE8294F,
                                               0x1FE8294F, 0xFF5B4FE0, 0xFF1E9E5A, 0xFFC98A12, 0xFFD93A3F };
// Same order as lightTable. Here hairline and border are translucent white instead of black, so
// that they lighten the dark surfaces.
const std::vector<juce::uint32> darkTable = { 0xFF0C0D10, 0xFF111216, 0xFF16171B, 0xFF202127, 0xFF0A0A0D, 0xFF27282F,
                                              0xFFEDEDF0, 0xFFA1A2AA, 0xFF6E6F78, 0x14FFFFFF, 0x1FFFFFFF, 0xFFFF375F,
                                              0x29FF375F, 0xFF8B7DFF, 0xFF34D27B, 0xFFF5B544, 0xFFFF5A5F };

/** The table with the four colours that increased contrast changes. */
std::vector<juce::uint32> withContrast(std::vector<juce::uint32> table, juce::uint32 secondary, juce::uint32 tertiary,
                                       juce::uint32 hairline, juce::uint32 border)
{
    // Zero-based positions in the list from colours(): 7 is textSecondary, 8 textTertiary, 9
    // hairline and 10 border. The table is a copy, so the shared light and dark tables stay as
    // they are.
    table[7] = secondary;
    table[8] = tertiary;
    table[9] = hairline;
    table[10] = border;
    return table;
}

juce::Image render(int w, int h, const std::function<void(juce::Graphics&)>& paint)
{
    // The last argument clears the image to transparent. The tests depend on it: a pixel with
    // alpha above 0 can then only come from the paint function.
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    paint(g);
    return image;
}

/** The rightmost column of the image holding a pixel with some alpha, or -1. */
int rightmostInk(const juce::Image& image, juce::Rectangle<int> within)
{
    // getRight() lies one past the last column, so a 240 px wide area starting at 0 is searched
    // from x = 239 leftwards. The first column with ink ends the search.
    for (int x = within.getRight() - 1; x >= within.getX(); --x)
        for (int y = within.getY(); y < within.getBottom(); ++y)
            if (image.getPixelAt(x, y).getAlpha() > 0)
                return x;
    return -1;
}

// A component that draws nothing itself; the tests need it only as something to hang a
// look-and-feel on and to look a palette up for.
struct PaintedComponent : juce::Component
{
};
} // namespace

TEST(Palette, ModeAndSnapshotChooseTheColourSet)
{
    struct Case
    {
        const char* what;
        AppearanceMode mode;
        SystemAppearanceSnapshot system;
        bool dark;
        std::vector<juce::uint32> expected;
    };
    // Contrast moves the text away from the background: in light the secondary text darkens from
    // 5D5E66 to 46474D, in dark it lightens from A1A2AA to BBBCC2. The lines keep their hue and
    // gain alpha, the light hairline going from 0x16 to 0x30.
    const auto lightContrast = withContrast(lightTable, 0xFF46474D, 0xFF696A70, 0x30000000, 0x4F000000);
    const auto darkContrast = withContrast(darkTable, 0xFFBBBCC2, 0xFF93949B, 0x2CFFFFFF, 0x44FFFFFF);
    const Case cases[] = {
        { "auto follows a light system", AppearanceMode::Auto, snapshot(false), false, lightTable },
        { "auto follows a dark system", AppearanceMode::Auto, snapshot(true), true, darkTable },
        { "light ignores a dark system", AppearanceMode::Light, snapshot(true), false, lightTable },
        { "dark ignores a light system", AppearanceMode::Dark, snapshot(false), true, darkTable },
        { "an unknown mode is light", static_cast<AppearanceMode>(7), snapshot(true), false, lightTable },
        { "increased contrast, light", AppearanceMode::Light, snapshot(false, false, true), false, lightContrast },
        { "increased contrast, dark", AppearanceMode::Auto, snapshot(true, false, true), true, darkContrast },
        { "other flags change no colour", AppearanceMode::Dark, snapshot(false, true, false, true), true, darkTable },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto p = QuorvinTheme::makePalette(c.mode, c.system);
        EXPECT_EQ(p.dark, c.dark);
        // The three flags must come through from the snapshot even where the mode overrides the
        // system's own light or dark setting.
        EXPECT_EQ(p.reduceTransparency, c.system.reduceTransparency);
        EXPECT_EQ(p.increaseContrast, c.system.increaseContrast);
        EXPECT_EQ(p.reduceMotion, c.system.reduceMotion);
        const auto got = colours(p);
        // Hex strings make a failure readable as a colour. The printed number counts from 1, so
        // "colour #8" is index 7, textSecondary. The loop follows the palette's list, so each
        // expected table needs at least as many entries.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(juce::String::toHexString(static_cast<int>(got[i])), juce::String::toHexString(static_cast<int>(c.expected[i])))
                << "colour #" << i + 1;
    }
    // Auto with a dark system is exactly Dark with a light one, flags included.
    EXPECT_TRUE(QuorvinTheme::makePalette(AppearanceMode::Auto, snapshot(true, true, true, true))
                == QuorvinTheme::makePalette(AppearanceMode::Dark, snapshot(false, true, true, true)));
}

TEST(Palette, ComponentsFindTheirLookAndFeelsPalette)
{
    const auto fallback = QuorvinTheme::makePalette(AppearanceMode::Dark, snapshot(true));
    QuorvinLookAndFeel themed;
    themed.palette = QuorvinTheme::makePalette(AppearanceMode::Light, snapshot(false, false, true));
    // Three roles: inside uses themed throughout, outside never gets a look-and-feel of its own,
    // and other gets a second one inside the block below.
    PaintedComponent inside, outside, other;
    inside.setLookAndFeel(&themed);

    // No scope open: the thread's dark fallback, whatever any editor chose.
    EXPECT_TRUE(QuorvinTheme::current() == fallback);
    EXPECT_TRUE(QuorvinTheme::forComponent(outside) == fallback);
    EXPECT_TRUE(QuorvinTheme::forComponent(inside) == themed.palette);

    {
        const QuorvinTheme::ScopedPalette outer(inside);
        EXPECT_TRUE(QuorvinTheme::current() == themed.palette);
        // A component without a palette provider gets the scope's palette.
        EXPECT_TRUE(QuorvinTheme::forComponent(outside) == themed.palette);

        QuorvinLookAndFeel second;
        // Dark without increased contrast, so it differs from the light, high-contrast palette of
        // themed and a mix-up between the two scopes shows.
        second.palette = QuorvinTheme::makePalette(AppearanceMode::Dark, snapshot(false));
        other.setLookAndFeel(&second);
        {
            const QuorvinTheme::ScopedPalette inner(other);
            EXPECT_TRUE(QuorvinTheme::current() == second.palette);
            // A provider's component always gets its own palette, even inside another scope.
            EXPECT_TRUE(QuorvinTheme::forComponent(inside) == themed.palette);
        }
        // Scopes nest like a stack: closing the inner one brings back the outer palette, not the
        // thread's fallback.
        EXPECT_TRUE(QuorvinTheme::current() == themed.palette);

        try
        {
            // The exception leaves the block while this scope is open. Its destructor runs during
            // unwinding and must restore the outer palette, or a failed paint would leave its
            // colours to whatever is drawn next on the thread.
            const QuorvinTheme::ScopedPalette thrown(other);
            throw std::runtime_error("paint failed");
        }
        catch (const std::runtime_error&)
        {
        }
        EXPECT_TRUE(QuorvinTheme::current() == themed.palette);
        // second dies at the end of this block while other lives on, so the component must let go
        // of it first.
        other.setLookAndFeel(nullptr);
    }
    EXPECT_TRUE(QuorvinTheme::current() == fallback);
    inside.setLookAndFeel(nullptr);
}

TEST(Fonts, StandInFacesAreInstalledAndDrawGlyphs)
{
    const auto installed = juce::Font::findAllTypefaceNames();
    for (const auto weight : { QuorvinTheme::Weight::Regular, QuorvinTheme::Weight::Medium, QuorvinTheme::Weight::Bold })
    {
        const auto face = QuorvinTheme::resolveSansFace(weight);
        SCOPED_TRACE((face.family + " / " + face.style).toStdString());
        EXPECT_TRUE(installed.contains(face.family));
        EXPECT_TRUE(juce::Font::findAllTypefaceStyles(face.family).contains(face.style));
        // The text has 14 characters, so 40 px is under 3 px for each: a low bar at size 14, which
        // a face without usable glyph widths would miss.
        EXPECT_GT(QuorvinTheme::font(14.0f, weight).getStringWidth("Remote Session"), 40);
    }
    // The Debian fonts that the set-up installs: Inter stands in for Helvetica Neue,
    // DejaVu Sans Mono (which Menlo was made from) for Menlo.
    EXPECT_TRUE(QuorvinTheme::resolveSansFace(QuorvinTheme::Weight::Regular).family.startsWith("Inter"));
    // A medium face can be listed either as the style "Medium" of a family or as a family of its
    // own, "Inter Medium". Both forms pass.
    EXPECT_EQ(QuorvinTheme::resolveSansFace(QuorvinTheme::Weight::Medium).style == "Medium"
                  || QuorvinTheme::resolveSansFace(QuorvinTheme::Weight::Medium).family == "Inter Medium",
              true);
    EXPECT_EQ(QuorvinTheme::resolveMonoFace().family, "DejaVu Sans Mono");
    EXPECT_TRUE(installed.contains(QuorvinTheme::resolveMonoFace().family));
    // Equal widths for a run of digits and a run of the widest capitals show that the face is
    // really monospaced; a proportional fallback would fail here.
    EXPECT_EQ(QuorvinTheme::monoFont(13.0f).getStringWidth("0000"), QuorvinTheme::monoFont(13.0f).getStringWidth("WWWW"));
    // An unknown weight is Regular.
    EXPECT_EQ(QuorvinTheme::resolveSansFace(static_cast<QuorvinTheme::Weight>(9)).style,
              QuorvinTheme::resolveSansFace(QuorvinTheme::Weight::Regular).style);
}

TEST(Drawing, EllipsizedTextKeepsTheLongestFittingPrefix)
{
    const auto f = QuorvinTheme::font(14.0f, QuorvinTheme::Weight::Regular);
    const juce::String text = "Hello world";
    // A width equal to the text's own still counts as fitting, so the limit is inclusive.
    EXPECT_EQ(QuorvinTheme::ellipsizedText(text, f, f.getStringWidth(text)), text);
    EXPECT_EQ(QuorvinTheme::ellipsizedText(text, f, 1000), text);
    // The prefix that fits ends in a space; the space goes before "..." is added.
    EXPECT_EQ(QuorvinTheme::ellipsizedText(text, f, f.getStringWidth("Hello ...")), "Hello...");
    // One more character than the case above: here the prefix ends in a letter, so nothing is
    // trimmed before the dots.
    EXPECT_EQ(QuorvinTheme::ellipsizedText(text, f, f.getStringWidth("Hello w...")), "Hello w...");
    // Nothing fits: one character and "..."; a single character that does not fit likewise.
    EXPECT_EQ(QuorvinTheme::ellipsizedText(text, f, 2), "H...");
    EXPECT_EQ(QuorvinTheme::ellipsizedText("W", f, 2), "W...");
    EXPECT_EQ(QuorvinTheme::ellipsizedText("", f, 0), "");
    // Characters are counted as code points.
    const auto accented = juce::String::fromUTF8("Caf\xc3\xa9 Sessions");
    // The é takes two bytes in UTF-8 but is one character. Counting or cutting by bytes would
    // split it or stop at the wrong place.
    EXPECT_EQ(QuorvinTheme::ellipsizedText(accented, f, f.getStringWidth(juce::String::fromUTF8("Caf\xc3\xa9..."))),
              juce::String::fromUTF8("Caf\xc3\xa9..."));
}

TEST(Drawing, StatusPillPanelAndRowsFollowTheirGeometry)
{
    QuorvinLookAndFeel lf;
    lf.palette = QuorvinTheme::makePalette(AppearanceMode::Light, snapshot(false));
    PaintedComponent holder;
    holder.setLookAndFeel(&lf);
    const QuorvinTheme::ScopedPalette scope(holder);
    const auto colour = juce::Colour(0xFF1E9E5A);

    // A 20 px pill: the dot's left edge 11 px in, the text from 25 px on.
    const auto pill = render(160, 20, [&](juce::Graphics& g) { QuorvinTheme::drawStatus(g, { 0, 0, 160, 20 }, "Ready", colour); });
    // Row 10 is the middle of the pill. The dot must cover x = 14 in full colour, while x = 10 and
    // x = 18, on either side of it, must not show that colour.
    EXPECT_EQ(pill.getPixelAt(14, 10).getARGB(), colour.getARGB());
    EXPECT_NE(pill.getPixelAt(10, 10).getARGB(), colour.getARGB());
    EXPECT_NE(pill.getPixelAt(18, 10).getARGB(), colour.getARGB());
    // The strongest alpha in the columns from x0 up to but not including x1, over the pill's full
    // height.
    auto maxAlpha = [&pill](int x0, int x1) {
        int most = 0;
        for (int x = x0; x < x1; ++x)
            for (int y = 0; y < 20; ++y)
                most = std::max(most, static_cast<int>(pill.getPixelAt(x, y).getAlpha()));
        return most;
    };
    // The gap between dot and text, columns 18 to 24, may hold only the faint fill, at most 0x1C
    // or 28 of 255. From column 25 on the text must exceed that, which tells letters from fill.
    EXPECT_LE(maxAlpha(18, 25), 0x1C);
    EXPECT_GT(maxAlpha(25, 60), 0x1C);

    // A light panel casts a shadow outside its area; a dark one does not.
    const auto lightPanel = render(60, 60, [&](juce::Graphics& g) { QuorvinTheme::drawPanel(g, { 10, 10, 40, 40 }); });
    // The panel covers rows 10 to 49, so row 53 lies outside it, within the 10 px margin left for
    // the shadow.
    EXPECT_GT(lightPanel.getPixelAt(30, 53).getAlpha(), 0);
    // The holder keeps the same look-and-feel, whose palette changes in place. The new scope is
    // opened after the change so that the dark panel is drawn with the new colours.
    lf.palette = QuorvinTheme::makePalette(AppearanceMode::Dark, snapshot(false));
    const QuorvinTheme::ScopedPalette darkScope(holder);
    const auto darkPanel = render(60, 60, [&](juce::Graphics& g) { QuorvinTheme::drawPanel(g, { 10, 10, 40, 40 }); });
    EXPECT_EQ(darkPanel.getPixelAt(30, 53).getAlpha(), 0);
    EXPECT_EQ(darkPanel.getPixelAt(30, 30).getARGB(), lf.palette.card.getARGB());

    // The label column of a value row is half the row, at most 150 px.
    const juce::String longLabel = "A label much too long for any column of a value row";
    // Width 240 gives 240 / 2 = 120; width 400 would give 200, which the limit cuts to 150.
    for (const auto& widthAndColumn : { std::pair<int, int> { 240, 120 }, std::pair<int, int> { 400, 150 } })
    {
        const int width = widthAndColumn.first;
        const int column = widthAndColumn.second;
        const auto row = render(width, 24, [&](juce::Graphics& g) {
            // The value is empty, so the rightmost ink in the row belongs to the label.
            QuorvinTheme::drawValueRow(g, { 0, 0, width, 24 }, longLabel, "", juce::Colour(), false);
        });
        const int ink = rightmostInk(row, { 0, 0, width, 24 });
        EXPECT_LT(ink, column) << width;
        // For a 120 px column the ink must end between 91 and 119. The lower bound catches a label
        // cut far too early, and also the -1 of a row with nothing drawn.
        EXPECT_GT(ink, column - 30) << width;
    }
    holder.setLookAndFeel(nullptr);
}

TEST(Drawing, PanelHeaderDrawsTheSubtitleOnlyWhenThereIsOne)
{
    QuorvinLookAndFeel lf;
    PaintedComponent holder;
    holder.setLookAndFeel(&lf);
    const QuorvinTheme::ScopedPalette scope(holder);
    // Tells whether the rows from `from` up to but not including `to` hold any ink, across the
    // full width.
    auto inkRows = [](const juce::Image& image, int from, int to) {
        for (int y = from; y < to; ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt(x, y).getAlpha() > 0)
                    return true;
        return false;
    };
    const auto titleOnly = render(200, 60, [&](juce::Graphics& g) { QuorvinTheme::drawPanelHeader(g, { 0, 0, 200, 60 }, "Title", ""); });
    const auto both = render(200, 60, [&](juce::Graphics& g) { QuorvinTheme::drawPanelHeader(g, { 0, 0, 200, 60 }, "Title", "Subtitle"); });
    EXPECT_TRUE(inkRows(titleOnly, 0, 22));
    // The area is 60 px high, yet without a subtitle everything from row 22 down stays blank.
    EXPECT_FALSE(inkRows(titleOnly, 22, 60));
    EXPECT_TRUE(inkRows(both, 22, 40));
    // With a subtitle the header still ends by row 40; the spare height below is left untouched.
    EXPECT_FALSE(inkRows(both, 40, 60));
    holder.setLookAndFeel(nullptr);
}
