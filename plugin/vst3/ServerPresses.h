#pragma once

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace quorvin::vst3
{
/** Button presses anywhere on the X server, as its input extension (XInput 2.1 and later)
    reports them to a client that asks on the root window: whichever window the press goes
    to, whoever grabbed the pointer. Only the fact and its time; which window is under the
    pointer is for the caller to find. The extension's library is loaded when first asked
    for (libXi, as toolkits use it); where the server or the library lacks it, nothing is
    reported and start() says so.

    On the framework's connection, on its message thread. */
class ServerPresses
{
public:
    /** Has presses reported to display's connection from now on; false where they cannot be. */
    static bool start(Display* display);
    /** No more reports. */
    static void stop(Display* display);
    /** Whether event is a report of a press of the left, middle or right button; its server
        time then in time. */
    static bool isPress(Display* display, XEvent& event, unsigned long& time);
};
} // namespace quorvin::vst3
