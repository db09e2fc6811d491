#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace quorvin::vst3
{
/** A plug-in view's window inside a host's X window: who has its keys, and the size its
    host gives it.

    Keys.

    The framework gives a control the keys only while the X input focus is in the
    plug-in's own window, and takes them away at the first focus event that says
    otherwise. Hosts do not all work that way: an XEmbed embedder keeps the X focus on
    its own window and forwards the keys of a client it granted the focus to; other hosts
    take the X focus back at once and pass keys through IPlugView::onKeyDown. In those
    the text field of a clicked control closed again before a key arrived.

    Here a view's window holds the keyboard from the moment one of its controls takes the
    focus: the window takes the X focus, and keeps the keyboard when the host takes the X
    focus back while the pointer is still on the plug-in; where the host speaks XEmbed, the
    window then asks its embedder for the focus (XEMBED_REQUEST_FOCUS), so that it forwards
    the keys (an embedder that lets the window keep the X focus is never asked: some take
    the keys for themselves once asked). The keyboard goes when the focus moves on with the
    pointer outside or to another window altogether, when the embedder takes it back
    (XEMBED_FOCUS_OUT), or when the host says so (onFocus). While the window holds the
    keyboard the framework is told the X focus is its window's (when the X focus is in a
    window around the view or in another of the host's own windows). The window takes the
    key events the server reports to it only while it has the X focus or a text field of
    its is open: otherwise a key typed with the pointer over the editor goes on to the
    host's window that has the focus, where the host's shortcuts are. This works through the
    framework's own table of X functions (its focus query, focus request and event read),
    which is restored when the last view goes.

    Size. Some hosts size the window they give the view without telling it (no onSize):
    a host that scales itself makes it its own scale times the size the view asked for.
    The view follows the size of that window, when attached and whenever it changes,
    wherever the editor can take that size (within its limits); a window the host has not
    sized yet (smaller than the editor can be) is not followed.

    Everything here runs on the host's UI thread. */
class EmbeddedWindow
{
public:
    /** The view (owner) now lives in the host window parent. fitTo is called (at once,
        and whenever the parent's size changes) with the parent's size in its pixels. */
    static void viewAttached(const void* owner, unsigned long parent, std::function<void(int width, int height)> fitTo);
    /** The view left its window (its window is gone): the X focus it held goes back to
        the host's window that had it. */
    static void viewRemoved(const void* owner);
    /** The host's IPlugView::onFocus. */
    static void hostFocusChanged(const void* owner, bool focused);
    /** A key the host passes to the view (onKeyDown, onKeyUp): given to the control that
        has the keyboard in that view. True when a control used it. */
    static bool deliverKey(const void* owner, const juce::KeyPress& key, bool isDown);
};
} // namespace quorvin::vst3
