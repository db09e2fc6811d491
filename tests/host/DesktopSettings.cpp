/*
 * Publishes a desktop scale on an X server in two independent ways. setDesktopDpi opens a
 * connection, changes one property of the root window and closes the connection again.
 * XSettingsManager keeps its connection and a window for as long as it lives: its constructor lets
 * SettingsBlob turn two settings into bytes, stores them on that window, and then claims the
 * selection and announces itself. If no display can be opened, both do nothing, and the manager
 * reports that it isn't running.
 */
#include "DesktopSettings.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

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
        // This line becomes the whole property, so other resources set before are gone.
        const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources.c_str()), static_cast<int>(resources.size()));
    }
    XSync(d, False);
    XCloseDisplay(d);
}

namespace
{
/** The XSETTINGS wire format, little-endian: byte order, serial, count, then each setting
    (type, name, last change serial, value). Integer settings only. */
class SettingsBlob
{
public:
    void add(const std::string& name, int32_t value)
    {
        entries.push_back({ name, value });
    }

    std::vector<unsigned char> bytes() const
    {
        std::vector<unsigned char> out;
        put8(out, 0);  // LSBFirst
        put8(out, 0);
        put8(out, 0);
        put8(out, 0);
        put32(out, 1);  // serial
        put32(out, static_cast<uint32_t>(entries.size()));
        for (const auto& [name, value] : entries)
        {
            put8(out, 0);  // XSettingsTypeInteger
            put8(out, 0);
            put8(out, static_cast<unsigned char>(name.size() & 0xFF));
            put8(out, static_cast<unsigned char>(name.size() >> 8));
            out.insert(out.end(), name.begin(), name.end());
            // Padding by the total length works because all that precedes a name is a multiple of
            // four. "Xft/DPI" has seven bytes and gets one zero.
            while (out.size() % 4 != 0)
                put8(out, 0);
            put32(out, 0);  // last change serial
            put32(out, static_cast<uint32_t>(value));
        }
        return out;
    }

private:
    static void put8(std::vector<unsigned char>& out, unsigned char b) { out.push_back(b); }
    static void put32(std::vector<unsigned char>& out, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
    }

    std::vector<std::pair<std::string, int32_t>> entries;
};
} // namespace

XSettingsManager::XSettingsManager(int windowScale, int dpi) : display(XOpenDisplay(nullptr))
{
    if (display == nullptr)
        return;
    const Window root = DefaultRootWindow(display);
    window = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(display, "_XSETTINGS_S0", False);
    const Atom settings = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    SettingsBlob blob;
    blob.add("Gdk/WindowScalingFactor", windowScale);
    // The unit is 1/1024 dpi, so 96 is sent as 98304.
    blob.add("Xft/DPI", dpi * 1024);
    const auto bytes = blob.bytes();
    // Stored before the selection is claimed, so a client that finds the owner also finds its
    // settings.
    XChangeProperty(display, window, settings, settings, 8, PropModeReplace, bytes.data(), static_cast<int>(bytes.size()));
    XSetSelectionOwner(display, selection, window, CurrentTime);
    // XSetSelectionOwner reports no failure, so the server is asked who owns it now.
    owns = XGetSelectionOwner(display, selection) == window;
    // The manager's announcement (ICCCM's MANAGER message), for clients that wait for one.
    XEvent manager {};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(display, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display, root, False, StructureNotifyMask, &manager);
    XSync(display, False);
}

XSettingsManager::~XSettingsManager()
{
    if (display == nullptr)
        return;
    // Destroying the window also gives up the selection.
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}
} // namespace qvtest
