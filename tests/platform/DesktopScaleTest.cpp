// The scale the desktop asks for, from the settings GTK and Qt read: GDK_SCALE first, then
// an XSETTINGS window scale above 1, then the X resources' Xft.dpi (else the XSETTINGS
// Xft/DPI) over 96 times QT_SCALE_FACTOR, within 1..4; what cannot be read counts as unset.

#include "DesktopScale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

TEST(DesktopScale, FollowsTheSettingsAsToolkitsReadThem)
{
    struct Case
    {
        const char* gdk;
        const char* qt;
        const char* resources;
        double scale;
    };
    const Case cases[] = {
        { nullptr, nullptr, nullptr, 1.0 },
        { nullptr, nullptr, "", 1.0 },
        { nullptr, nullptr, "Xft.dpi:\t96\n", 1.0 },
        { nullptr, nullptr, "Xft.dpi:\t144\n", 1.5 },
        { nullptr, nullptr, "Xft.dpi:\t192\n", 2.0 },
        { nullptr, nullptr, "Xft.antialias:\t1\nXft.dpi:\t120\nXft.hinting:\t1\n", 1.25 },
        { nullptr, nullptr, "*dpi:\t192\n", 2.0 },           // a wildcard covers Xft.dpi, as Xrm reads it
        { nullptr, nullptr, "Xft.dpi: 72\n", 1.0 },          // below 96 dpi: the editor's own size
        { nullptr, nullptr, "Xft.dpi:\t9600\n", 4.0 },       // at most four times
        { nullptr, nullptr, "Xft.dpi:\tlarge\n", 1.0 },      // not a number: unset
        { nullptr, nullptr, "Xft.dpi:\t-192\n", 1.0 },
        { nullptr, nullptr, "Xcursor.size:\t48\n", 1.0 },
        { "2", nullptr, nullptr, 2.0 },
        { "2", nullptr, "Xft.dpi:\t144\n", 2.0 },            // GTK's window scale decides
        { "3", "2", "Xft.dpi:\t192\n", 3.0 },
        { "0", nullptr, "Xft.dpi:\t144\n", 1.5 },            // GDK_SCALE 0 is unset
        { "x", nullptr, "Xft.dpi:\t144\n", 1.5 },
        { nullptr, "1.5", nullptr, 1.5 },
        { nullptr, "1.5", "Xft.dpi:\t192\n", 3.0 },          // Qt's factor multiplies the screen's
        { nullptr, "nan", "Xft.dpi:\t144\n", 1.5 },
        { nullptr, "inf", "Xft.dpi:\t144\n", 1.5 },
        { nullptr, "2 ", nullptr, 2.0 },
        { nullptr, "2x", nullptr, 1.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("GDK_SCALE ") + (c.gdk ? c.gdk : "unset") + ", QT_SCALE_FACTOR " + (c.qt ? c.qt : "unset")
                     + ", resources " + (c.resources ? c.resources : "none"));
        EXPECT_DOUBLE_EQ(DesktopScale::fromSettings(c.gdk, c.qt, c.resources), c.scale);
    }
}

TEST(DesktopScale, ReadsTheResourceDpi)
{
    EXPECT_DOUBLE_EQ(DesktopScale::resourceDpi("Xft.dpi:\t192\n"), 192.0);
    EXPECT_DOUBLE_EQ(DesktopScale::resourceDpi("Xft.dpi:\t96.5\n"), 96.5);
    EXPECT_DOUBLE_EQ(DesktopScale::resourceDpi("Xft.Dpi:\t110\n"), 110.0);
    EXPECT_DOUBLE_EQ(DesktopScale::resourceDpi("Xft.dpi:\n"), 0.0);
    EXPECT_DOUBLE_EQ(DesktopScale::resourceDpi(nullptr), 0.0);
    EXPECT_DOUBLE_EQ(DesktopScale::resourceDpi("garbage without a colon"), 0.0);
}

namespace
{
/** An _XSETTINGS_SETTINGS property in the XSETTINGS wire format. */
class Blob
{
public:
    explicit Blob(bool mostSignificantFirst = false) : msb(mostSignificantFirst)
    {
        bytes = { static_cast<unsigned char>(msb ? 1 : 0), 0, 0, 0 };
        put32(7);  // serial
        put32(0);  // count, set as settings are added
    }
    Blob& integer(const std::string& name, int32_t value)
    {
        header(0, name);
        put32(static_cast<uint32_t>(value));
        return counted();
    }
    Blob& text(const std::string& name, const std::string& value)
    {
        header(1, name);
        put32(static_cast<uint32_t>(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
        pad();
        return counted();
    }
    Blob& colour(const std::string& name)
    {
        header(2, name);
        for (int i = 0; i < 8; ++i)
            bytes.push_back(0xFF);
        return counted();
    }
    DesktopScale::XSettings read(size_t cut = 0) const { return DesktopScale::readXSettings(bytes.data(), bytes.size() - cut); }
    std::vector<unsigned char> bytes;

private:
    void header(unsigned char type, const std::string& name)
    {
        bytes.push_back(type);
        bytes.push_back(0);
        put16(static_cast<uint16_t>(name.size()));
        bytes.insert(bytes.end(), name.begin(), name.end());
        pad();
        put32(3);  // last change serial
    }
    Blob& counted()
    {
        ++count;
        for (int i = 0; i < 4; ++i)
            bytes[8 + static_cast<size_t>(i)] = static_cast<unsigned char>((count >> (8 * (msb ? 3 - i : i))) & 0xFF);
        return *this;
    }
    void pad()
    {
        while (bytes.size() % 4 != 0)
            bytes.push_back(0);
    }
    void put16(uint16_t v)
    {
        const unsigned char b[2] = { static_cast<unsigned char>(v & 0xFF), static_cast<unsigned char>(v >> 8) };
        bytes.push_back(msb ? b[1] : b[0]);
        bytes.push_back(msb ? b[0] : b[1]);
    }
    void put32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<unsigned char>((v >> (8 * (msb ? 3 - i : i))) & 0xFF));
    }
    bool msb;
    uint32_t count = 0;
};
} // namespace

TEST(DesktopScale, ReadsTheScaleAnXSettingsManagerPublishes)
{
    for (const bool msb : { false, true })
    {
        SCOPED_TRACE(msb ? "most significant byte first" : "least significant byte first");
        // GNOME at 200 %: among strings and colours, its window scale and its resolution.
        const auto gnome = Blob(msb)
                               .text("Net/ThemeName", "Adwaita")
                               .integer("Gdk/WindowScalingFactor", 2)
                               .colour("Gtk/ColorScheme")
                               .integer("Gdk/UnscaledDPI", 98304)
                               .integer("Xft/DPI", 196608)
                               .read();
        EXPECT_EQ(gnome.windowScale, 2);
        EXPECT_DOUBLE_EQ(gnome.dpi, 192.0);
    }
    EXPECT_EQ(Blob().integer("Xft/DPI", 147456).read().windowScale, 0);
    EXPECT_DOUBLE_EQ(Blob().integer("Xft/DPI", 147456).read().dpi, 144.0);
    // Cut short anywhere, or of an unknown byte order or type: nothing.
    const auto whole = Blob().text("Net/ThemeName", "Adwaita").integer("Gdk/WindowScalingFactor", 2);
    for (size_t cut = 1; cut < whole.bytes.size(); ++cut)
        EXPECT_EQ(whole.read(cut).windowScale, 0) << "cut by " << cut;
    auto badOrder = whole;
    badOrder.bytes[0] = 7;
    EXPECT_EQ(badOrder.read().windowScale, 0);
    auto badType = Blob().integer("Gdk/WindowScalingFactor", 2);
    badType.bytes[12] = 9;
    EXPECT_EQ(badType.read().windowScale, 0);
    EXPECT_EQ(DesktopScale::readXSettings(nullptr, 0).windowScale, 0);
    EXPECT_EQ(Blob().integer("Gdk/WindowScalingFactor", -2).read().windowScale, 0);
}

TEST(DesktopScale, XSettingsComeAfterGdkScaleAndTheirResolutionAfterTheResources)
{
    struct Case
    {
        const char* gdk;
        const char* qt;
        const char* resources;
        DesktopScale::XSettings xsettings;
        double scale;
    };
    const Case cases[] = {
        { nullptr, nullptr, nullptr, { 2, 192.0 }, 2.0 },          // a GNOME desktop at 200 % with no resources
        { nullptr, nullptr, nullptr, { 2, 0.0 }, 2.0 },
        { nullptr, nullptr, nullptr, { 0, 144.0 }, 1.5 },          // only a resolution
        { nullptr, nullptr, nullptr, { 1, 120.0 }, 1.25 },         // window scale 1: the resolution decides
        { nullptr, nullptr, "Xft.dpi:\t144\n", { 1, 192.0 }, 1.5 }, // the resources' resolution first
        { nullptr, nullptr, "Xft.dpi:\t96\n", { 2, 192.0 }, 2.0 },  // a window scale above 1 first
        { "1", nullptr, nullptr, { 2, 192.0 }, 1.0 },              // GDK_SCALE first of all
        { nullptr, "1.5", nullptr, { 0, 192.0 }, 3.0 },            // Qt's factor on the resolution
        { nullptr, "1.5", nullptr, { 2, 0.0 }, 2.0 },              // not on GTK's window scale
        { nullptr, nullptr, nullptr, { 8, 0.0 }, 4.0 },            // at most four times
        { nullptr, nullptr, nullptr, { 0, 0.0 }, 1.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("GDK_SCALE ") + (c.gdk ? c.gdk : "unset") + ", QT_SCALE_FACTOR " + (c.qt ? c.qt : "unset") + ", resources "
                     + (c.resources ? c.resources : "none") + ", XSETTINGS window scale " + std::to_string(c.xsettings.windowScale)
                     + " dpi " + std::to_string(c.xsettings.dpi));
        EXPECT_DOUBLE_EQ(DesktopScale::fromSettings(c.gdk, c.qt, c.resources, c.xsettings), c.scale);
    }
}
