#include "DesktopScale.h"

#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <algorithm>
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
    while (end != nullptr && (*end == ' ' || *end == '\t'))
        ++end;
    if (end == text || end == nullptr || *end != '\0' || ! std::isfinite(value) || value <= 0.0)
        return 0.0;
    return value;
}
} // namespace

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
    if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr != nullptr)
        dpi = positiveNumber(std::string(value.addr, value.size > 0 ? value.size - 1 : 0).c_str());
    XrmDestroyDatabase(database);
    return dpi;
}

double fromSettings(const char* gdkScale, const char* qtScale, const char* resources)
{
    double scale = positiveNumber(gdkScale);
    if (scale == 0.0)
    {
        const double dpi = resourceDpi(resources);
        scale = dpi > 0.0 ? dpi / 96.0 : 1.0;
        if (const double qt = positiveNumber(qtScale); qt > 0.0)
            scale *= qt;
    }
    return std::clamp(scale, smallest, largest);
}

double current()
{
    const char* gdkScale = std::getenv("GDK_SCALE");
    const char* qtScale = std::getenv("QT_SCALE_FACTOR");
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return fromSettings(gdkScale, qtScale, nullptr);
    // The text of the root window's RESOURCE_MANAGER as this connection found it.
    const double scale = fromSettings(gdkScale, qtScale, XResourceManagerString(display));
    XCloseDisplay(display);
    return scale;
}
} // namespace DesktopScale
