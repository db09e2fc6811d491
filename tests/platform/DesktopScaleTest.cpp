// The scale the desktop asks for, from the settings GTK and Qt read: GDK_SCALE first, then
// the X resources' Xft.dpi over 96 times QT_SCALE_FACTOR, within 1..4; what cannot be read
// counts as unset.

#include "DesktopScale.h"

#include <gtest/gtest.h>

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
