/*
 * Asks the X server for raw button presses on the root window, through functions looked up at run
 * time, and picks those reports out of the event stream. start() checks library, extension and
 * version before it selects, and stores the extension's opcode last; isPress() matches events
 * against that opcode and stop() resets it. The opcode is shared by the whole process, so there is
 * one state, not one per display.
 */
#include "vst3/ServerPresses.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <dlfcn.h>

namespace quorvin::vst3
{
namespace
{
struct Library
{
    using QueryVersion = Status (*)(Display*, int*, int*);
    using SelectEvents = int (*)(Display*, Window, XIEventMask*, int);
    using GetEventData = Bool (*)(Display*, XGenericEventCookie*);
    using FreeEventData = void (*)(Display*, XGenericEventCookie*);
    using QueryExtension = Bool (*)(Display*, const char*, int*, int*, int*);

    QueryVersion queryVersion = nullptr;
    SelectEvents selectEvents = nullptr;
    GetEventData getEventData = nullptr;
    FreeEventData freeEventData = nullptr;
    QueryExtension queryExtension = nullptr;
    bool loaded = false;

    Library()
    {
        // The X library is already loaded (the framework's, which the plug-in does not link);
        // the extension's is loaded here and stays for the process, as the framework's do.
        void* x = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        void* xi = dlopen("libXi.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x == nullptr || xi == nullptr)
            return;
        queryVersion = reinterpret_cast<QueryVersion>(dlsym(xi, "XIQueryVersion"));
        selectEvents = reinterpret_cast<SelectEvents>(dlsym(xi, "XISelectEvents"));
        getEventData = reinterpret_cast<GetEventData>(dlsym(x, "XGetEventData"));
        freeEventData = reinterpret_cast<FreeEventData>(dlsym(x, "XFreeEventData"));
        queryExtension = reinterpret_cast<QueryExtension>(dlsym(x, "XQueryExtension"));
        loaded = queryVersion != nullptr && selectEvents != nullptr && getEventData != nullptr && freeEventData != nullptr
                 && queryExtension != nullptr;
    }
};

Library& library()
{
    // Built on the first call, so the libraries are looked up once and a failed lookup is not
    // tried again.
    static Library l;
    return l;
}

// Negative while no presses are selected; isPress() then turns every event down.
int extensionOpcode = -1;

bool select(Display* display, bool presses)
{
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    // Without this bit the mask stays empty, and selecting an empty mask ends the reports.
    if (presses)
        XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask {};
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    return library().selectEvents(display, DefaultRootWindow(display), &mask, 1) == Success;
}
} // namespace

bool ServerPresses::start(Display* display)
{
    if (display == nullptr || ! library().loaded)
        return false;
    int opcode = 0, event = 0, error = 0;
    if (! library().queryExtension(display, "XInputExtension", &opcode, &event, &error))
        return false;
    // Raw events reach a client during another client's grab (a window manager's, on a
    // click it focuses by) only from version 2.1 on, and only for a client that says it
    // speaks that version.
    int major = 2, minor = 2;
    // The call overwrites major and minor with the version the server will speak: 2.0 is turned
    // down, 2.1 and 2.2 pass.
    if (library().queryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
        return false;
    if (! select(display, true))
        return false;
    extensionOpcode = opcode;
    return true;
}

void ServerPresses::stop(Display* display)
{
    if (extensionOpcode < 0 || display == nullptr)
        return;
    select(display, false);
    extensionOpcode = -1;
}

bool ServerPresses::isPress(Display* display, XEvent& event, unsigned long& time)
{
    if (extensionOpcode < 0 || event.type != GenericEvent || event.xcookie.extension != extensionOpcode
        || event.xcookie.evtype != XI_RawButtonPress)
        return false;
    auto& cookie = event.xcookie;
    // The cookie's type fields can be read beforehand, but its data only after this call; when it
    // fails there is nothing to free.
    if (! library().getEventData(display, &cookie))
        return false;
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    // The detail is the button number; wheel steps arrive as buttons from 4 up and do not count.
    const bool press = raw != nullptr && raw->detail >= 1 && raw->detail <= 3;
    if (press)
        time = raw->time;
    // raw points into the cookie's data, so the time is copied out before this. Other buttons'
    // data is freed here as well.
    library().freeEventData(display, &cookie);
    return press;
}
} // namespace quorvin::vst3
