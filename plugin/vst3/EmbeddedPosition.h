#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quorvin::vst3
{
/** Keeps the framework's idea of where a view's window is on the screen true.

    The framework's X window of a view lives inside the host's window, and the framework
    keeps the screen position of that window's parent in one value for the whole process. It
    asks the server for it only on events at its own window: the pointer entering it, a
    button released in it, the window itself configured. A host window that a window
    manager frames after the view was attached (the host's top-level then sits inside the
    frame, below its title bar), or that is moved with the pointer resting on the plug-in,
    sends none of these, and a second view's events leave the value at that other view's
    parent. Meanwhile the framework measures the live pointer against that stale position
    (a button only goes down while it takes the pointer to be over it), so a press lands
    by the distance the window travelled since: openbox's title bar puts it about 20 px
    below the pointer.

    Here every window above a view's window, up to the root, reports its structure changes
    on the framework's connection; a move, a resize or a new parent of any of them has the
    framework ask the server again at once, and so does a pointer event at a view's window
    whose parent is not the one the framework's value was last measured for. The windows'
    own event masks are put back when the last view that watched them goes.

    Everything here runs on the host's UI thread, on the framework's X connection. */
class EmbeddedPosition
{
public:
    /** The view (owner) now lives in the host window parent. */
    static void viewAttached(const void* owner, unsigned long parent);
    /** The view left its window. */
    static void viewRemoved(const void* owner);
    /** An event the framework has read and is about to handle (its X event). */
    static void eventRead(const void* xevent);
};
} // namespace quorvin::vst3
