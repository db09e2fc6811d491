#include "DesktopSettings.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace qvtest
{
void setDesktopDpi(int dpi)
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return;
    if (dpi <= 0)
        XDeleteProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER);
    else
    {
        const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources.c_str()), static_cast<int>(resources.size()));
    }
    XSync(d, False);
    XCloseDisplay(d);
}
} // namespace qvtest
