#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace quorvin::vst3
{
/** The keyboard of a plug-in view embedded in a host's X window.

    The framework gives a control the keys only while the X input focus is in the
    plug-in's own window, and takes them away at the first focus event that says
    otherwise. Hosts do not all work that way: an XEmbed embedder keeps the X focus on
    its own window and forwards the keys of a client it granted the focus to; other hosts
    take the X focus back at once and pass keys through IPlugView::onKeyDown. In those
    the text field of a clicked control closed again before a key arrived.

    Here a view's window holds the keyboard from the moment one of its controls takes the
    focus: where the host speaks XEmbed, the window asks its embedder for the focus
    (XEMBED_REQUEST_FOCUS) instead of taking the X focus, and holds it until the embedder
    takes it back (XEMBED_FOCUS_OUT); elsewhere the window takes the X focus itself, and
    keeps the keyboard when the host takes the X focus back while the pointer is still on
    the plug-in, until the focus moves on with the pointer outside, elsewhere altogether,
    or the host says so (onFocus). While it holds the keyboard the framework is told the
    X focus is its window's. This works through the framework's own table of X functions
    (its focus query, focus request and event read), which is restored when the last view
    goes. Everything here runs on the host's UI thread. */
class HostKeyboardFocus
{
public:
    /** The view (owner) now lives in the host window parent. */
    static void viewAttached(const void* owner, unsigned long parent);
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
