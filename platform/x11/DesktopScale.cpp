/*
 * Works out the desktop's scale factor from environment variables, the X resource text and the
 * XSETTINGS property. current() gathers these sources, and fromSettings ranks them and clamps the
 * result, so the ranking itself needs no display. The parsers report a missing or malformed value
 * as zero or as default settings, which lets the next source decide.
 */
#include "DesktopScale.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace DesktopScale
{
namespace
{
/** A positive finite number that is the whole text, else 0. */
double positiveNumber(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 0.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Trailing blanks are accepted, so "1.5 " gives 1.5, while "1.5x" stops at the x and gives 0.
    while (end != nullptr && (*end == ' ' || *end == '\t'))
        ++end;
    // strtod also accepts "inf" and "nan", hence the finiteness test.
    if (end == text || end == nullptr || *end != '\0' || ! std::isfinite(value) || value <= 0.0)
        return 0.0;
    return value;
}
} // namespace

// Looks up Xft.dpi in resource text and returns 0 if it is absent or not a positive number.
double resourceDpi(const char* resources)
{
    if (resources == nullptr || *resources == '\0')
        return 0.0;
    static std::once_flag initialised;
    std::call_once(initialised, [] { XrmInitialize(); });
    const XrmDatabase database = XrmGetStringDatabase(resources);
    if (database == nullptr)
        return 0.0;
    char* type = nullptr;
    XrmValue value {};
    double dpi = 0.0;
    // The size includes the terminating zero: "192" is stored with size 4, so 3 characters are
    // copied. The test for 0 keeps the subtraction from wrapping around.
    if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr)
        dpi = positiveNumber(std::string(value.addr, value.size > 0 ? value.size - 1 : 0).c_str());
    // The value points into the database, so it has to be converted before this call.
    XrmDestroyDatabase(database);
    return dpi;
}

double fromSettings(const char* gdkScale, const char* qtScale, const char* resources, XSettings xsettings)
{
    double scale = positiveNumber(gdkScale);
    // A window scale of 1 counts as no statement, so the DPI can still raise the scale.
    if (scale == 0.0 && xsettings.windowScale > 1)
        scale = xsettings.windowScale;
    if (scale == 0.0)
    {
        double dpi = resourceDpi(resources);
        if (dpi == 0.0 && std::isfinite(xsettings.dpi) && xsettings.dpi > 0.0)
            dpi = xsettings.dpi;
        scale = dpi > 0.0 ? dpi / 96.0 : 1.0;
        if (const double qt = positiveNumber(qtScale); qt > 0.0)
            scale *= qt;
    }
    return std::clamp(scale, smallest, largest);
}

// Walks the binary settings block, checking each length against size before reading. Truncated
// data or an unknown type discards everything found so far, so a caller gets no half-read
// settings.
XSettings readXSettings(const unsigned char* data, unsigned long size)
{
    XSettings found;
    // The header takes 12 bytes: byte order, padding, serial and the entry count at offset 8.
    if (data == nullptr || size < 12 || (data[0] != 0 && data[0] != 1))
        return found;
    const bool mostFirst = data[0] == 1;  // MSBFirst
    const auto card16 = [&](unsigned long at) {
        return mostFirst ? static_cast<unsigned>(data[at] << 8 | data[at + 1]) : static_cast<unsigned>(data[at + 1] << 8 | data[at]);
    };
    const auto card32 = [&](unsigned long at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(data[at + static_cast<unsigned long>(mostFirst ? i : 3 - i)]) << (8 * (3 - i));
        return v;
    };
    // Rounds up to a multiple of four, so 7 becomes 8 and 8 stays 8.
    const auto padded = [](unsigned long n) { return (n + 3) & ~3UL; };
    const uint32_t count = card32(8);
    unsigned long at = 12;
    // count comes from the data, but an entry takes at least 12 bytes, so an excessive count runs
    // into the size checks.
    for (uint32_t i = 0; i < count; ++i)
    {
        // type, unused, name length, name (padded), last change serial, value
        if (at + 4 > size)
            return {};
        const unsigned type = data[at];
        const unsigned long nameLength = card16(at + 2);
        const unsigned long nameAt = at + 4;
        // Skips the padded name and the 4-byte serial. For "Xft/DPI" at offset 12 the name starts
        // at 16 and the value at 16 + 8 + 4 = 28.
        at = nameAt + padded(nameLength) + 4;
        if (at > size)
            return {};
        const std::string name(reinterpret_cast<const char*>(data + nameAt), nameLength);
        unsigned long valueSize = 0;
        if (type == 0)
            valueSize = 4;  // integer
        else if (type == 1)
        {
            if (at + 4 > size)
                return {};
            valueSize = 4 + padded(card32(at));  // string
        }
        else if (type == 2)
            valueSize = 8;  // colour
        else
            return {};
        if (at + valueSize > size)
            return {};
        if (type == 0)
        {
            // The DPI is transmitted in 1024ths: 98304 becomes 96.
            const auto value = static_cast<int32_t>(card32(at));
            if (name == "Gdk/WindowScalingFactor" && value > 0)
                found.windowScale = value;
            else if (name == "Xft/DPI" && value > 0)
                found.dpi = value / 1024.0;
        }
        at += valueSize;
    }
    return found;
}

namespace
{
/** The settings the screen's XSETTINGS manager publishes, if one runs. The server is held
    while they are read, so that a manager leaving meanwhile cannot make the read fail. */
XSettings currentXSettings(Display* display)
{
    const std::string selectionName = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, selectionName.c_str(), False);
    const Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    XSettings found;
    XGrabServer(display);
    if (const Window owner = XGetSelectionOwner(display, selection); owner != None)
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is counted in 32-bit units, so up to 256 KiB is read. With format 8, items is
        // a byte count and can serve directly as the size.
        if (XGetWindowProperty(display, owner, property, 0, 1 << 16, False, property, &type, &format, &items, &after, &data) == Success
            && type == property && format == 8)
            found = readXSettings(data, items);
        if (data != nullptr)
            XFree(data);
    }
    XUngrabServer(display);
    // Sends the ungrab at once, since other clients are held up until the server receives it.
    XFlush(display);
    return found;
}
} // namespace

// Without a display only the environment variables count, and the scale is 1 if they say nothing.
double current()
{
    const char* gdkScale = std::getenv("GDK_SCALE");
    const char* qtScale = std::getenv("QT_SCALE_FACTOR");
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return fromSettings(gdkScale, qtScale, nullptr);
    // The text of the root window's RESOURCE_MANAGER as this connection found it.
    const double scale = fromSettings(gdkScale, qtScale, XResourceManagerString(display), currentXSettings(display));
    // The resource string belongs to the connection, so the scale is computed before closing it.
    XCloseDisplay(display);
    return scale;
}
} // namespace DesktopScale
