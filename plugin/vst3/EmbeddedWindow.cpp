// The framework's X layer (its X function table and display) is needed here.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "vst3/EmbeddedWindow.h"

#include "vst3/EmbeddedPosition.h"

#include <algorithm>
#include <vector>

namespace quorvin::vst3
{
namespace
{
// XEmbed messages (version 0).
constexpr long xembedEmbeddedNotify = 0;
constexpr long xembedRequestFocus = 3;
constexpr long xembedFocusIn = 4;
constexpr long xembedFocusOut = 5;

struct EmbeddedView
{
    const void* owner = nullptr;
    ::Window parent = 0;
    ::Window window = 0;   // the framework's window inside parent, once found
    ::Window embedder = 0; // the XEmbed embedder that told the window so
    ::Window focusBefore = 0;  // the host's window that had the X focus before the window took it
    std::vector<::Window> ancestors;  // parent up to the root
    bool holdsKeyboard = false;
    bool askedEmbedder = false;  // for the keys of this hold
    bool pointerInside = false;
    std::function<void(int, int)> fitTo;
    int parentWidth = 0, parentHeight = 0;
    long parentEventsBefore = 0;  // the framework connection's events on the parent before
};

struct Originals
{
    juce::X11Symbols::XGetInputFocus getInputFocus = nullptr;
    juce::X11Symbols::XSetInputFocus setInputFocus = nullptr;
    juce::X11Symbols::XNextEvent nextEvent = nullptr;
};

std::vector<EmbeddedView> views;
Originals originals;
::Atom xembedAtom = 0;

::Display* display()
{
    return juce::XWindowSystem::getInstance()->getDisplay();
}

::Window parentOf(::Window w)
{
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    auto* x = juce::X11Symbols::getInstance();
    if (x->xQueryTree(display(), w, &root, &parent, &children, &count) == 0)
        return 0;
    if (children != nullptr)
        x->xFree(children);
    return parent == root ? 0 : parent;
}

std::vector<::Window> ancestorsFrom(::Window w)
{
    std::vector<::Window> chain;
    for (::Window at = w; at != 0 && chain.size() < 64; at = parentOf(at))
        chain.push_back(at);
    return chain;
}

/** The framework's window inside the view's parent: its peer whose window's parent that is. */
::Window findWindow(EmbeddedView& view)
{
    if (view.window != 0)
        return view.window;
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer(i))
        {
            const auto w = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()));
            if (w != 0 && parentOf(w) == view.parent)
                return view.window = w;
        }
    return 0;
}

juce::ComponentPeer* peerOf(const EmbeddedView& view)
{
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer(i))
            if (static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle())) == view.window)
                return peer;
    return nullptr;
}

EmbeddedView* viewOf(const void* owner)
{
    const auto found = std::find_if(views.begin(), views.end(), [owner](const EmbeddedView& v) { return v.owner == owner; });
    return found != views.end() ? &*found : nullptr;
}

EmbeddedView* viewWithWindow(::Window w)
{
    if (w == 0)
        return nullptr;
    for (auto& view : views)
        if (view.window == w)
            return &view;
    return nullptr;
}

void sendToEmbedder(const EmbeddedView& view, long message)
{
    XEvent e {};
    e.xclient.type = ClientMessage;
    e.xclient.window = view.embedder;
    e.xclient.message_type = xembedAtom;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = message;
    auto* x = juce::X11Symbols::getInstance();
    x->xSendEvent(display(), view.embedder, False, NoEventMask, &e);
    x->xFlush(display());
}

void hookedGetInputFocus(::Display* d, ::Window* focus, int* revert)
{
    originals.getInputFocus(d, focus, revert);
    if (focus == nullptr || viewWithWindow(*focus) != nullptr)
        return;
    // The host's window has the X focus while a view holds the keyboard: for the
    // framework, that view's window has it.
    for (auto& view : views)
        if (view.holdsKeyboard && view.window != 0
            && std::find(view.ancestors.begin(), view.ancestors.end(), *focus) != view.ancestors.end())
        {
            *focus = view.window;
            return;
        }
}

void hookedSetInputFocus(::Display* d, ::Window w, int revert, ::Time time)
{
    for (auto& each : views)
        findWindow(each);  // a window made after the view was attached
    auto* view = viewWithWindow(w);
    if (view == nullptr)
    {
        originals.setInputFocus(d, w, revert, time);
        return;
    }
    if (! view->holdsKeyboard)
    {
        ::Window before = 0;
        int beforeRevert = 0;
        originals.getInputFocus(d, &before, &beforeRevert);
        if (before != view->window && before != PointerRoot && before != None)
            view->focusBefore = before;
    }
    view->holdsKeyboard = true;
    view->askedEmbedder = false;
    view->ancestors = ancestorsFrom(view->parent);
    originals.setInputFocus(d, w, revert, time);
}

/** Tells the view the parent's size once the events of this round are handled. */
void parentSized(EmbeddedView& view, int width, int height)
{
    if (width == view.parentWidth && height == view.parentHeight)
        return;
    view.parentWidth = width;
    view.parentHeight = height;
    const void* owner = view.owner;
    juce::MessageManager::callAsync([owner, width, height] {
        if (auto* still = viewOf(owner))
            if (still->fitTo != nullptr && still->parentWidth == width && still->parentHeight == height)
                still->fitTo(width, height);
    });
}

int hookedNextEvent(::Display* d, XEvent* event)
{
    const int r = originals.nextEvent(d, event);
    EmbeddedPosition::eventRead(event);
    if (event->type == ConfigureNotify)
    {
        for (auto& parentView : views)
            if (parentView.parent == event->xconfigure.window)
                parentSized(parentView, event->xconfigure.width, event->xconfigure.height);
        return r;
    }
    auto* view = viewWithWindow(event->xany.window);
    if (view == nullptr)
        return r;
    switch (event->type)
    {
        case ClientMessage:
            if (event->xclient.message_type == xembedAtom && event->xclient.format == 32)
            {
                const long message = event->xclient.data.l[1];
                if (message == xembedEmbeddedNotify)
                    view->embedder = static_cast<::Window>(event->xclient.data.l[3]) != 0
                                         ? static_cast<::Window>(event->xclient.data.l[3])
                                         : view->parent;
                else if (message == xembedFocusIn)
                {
                    view->holdsKeyboard = true;
                    view->ancestors = ancestorsFrom(view->parent);
                }
                else if (message == xembedFocusOut)
                    view->holdsKeyboard = false;
            }
            break;
        case EnterNotify:
            view->pointerInside = true;
            break;
        case LeaveNotify:
            if (event->xcrossing.detail != NotifyInferior)
                view->pointerInside = false;
            break;
        case FocusOut:
            // A host taking the X focus back to its own window while the pointer is still
            // on the plug-in (right after the click that gave a control the keys) leaves the
            // keyboard where it is; an XEmbed embedder is then asked for the focus, so that
            // it forwards the keys. The focus leaving with the pointer outside, or leaving for
            // another window altogether, takes the keyboard. The server's notes to the window
            // under the pointer (NotifyPointer) say nothing about this window's focus.
            if (view->holdsKeyboard && event->xfocus.mode == NotifyNormal && event->xfocus.detail != NotifyPointer
                && event->xfocus.detail != NotifyPointerRoot && event->xfocus.detail != NotifyDetailNone)
            {
                const bool toHost = event->xfocus.detail == NotifyAncestor || event->xfocus.detail == NotifyVirtual;
                if (! (toHost && view->pointerInside))
                    view->holdsKeyboard = false;
                else if (view->embedder != 0 && ! view->askedEmbedder)
                {
                    view->askedEmbedder = true;
                    sendToEmbedder(*view, xembedRequestFocus);
                }
            }
            break;
        default:
            break;
    }
    return r;
}

void install()
{
    auto* x = juce::X11Symbols::getInstance();
    if (originals.nextEvent != nullptr || display() == nullptr)
        return;
    xembedAtom = x->xInternAtom(display(), "_XEMBED", False);
    originals = { x->xGetInputFocus, x->xSetInputFocus, x->xNextEvent };
    x->xGetInputFocus = &hookedGetInputFocus;
    x->xSetInputFocus = &hookedSetInputFocus;
    x->xNextEvent = &hookedNextEvent;
}

void uninstall()
{
    if (originals.nextEvent == nullptr)
        return;
    auto* x = juce::X11Symbols::getInstance();
    x->xGetInputFocus = originals.getInputFocus;
    x->xSetInputFocus = originals.setInputFocus;
    x->xNextEvent = originals.nextEvent;
    originals = {};
}
} // namespace

void EmbeddedWindow::viewAttached(const void* owner, unsigned long parent, std::function<void(int width, int height)> fitTo)
{
    if (owner == nullptr || parent == 0 || viewOf(owner) != nullptr)
        return;
    install();
    if (originals.nextEvent == nullptr)
        return;
    EmbeddedView view;
    view.owner = owner;
    view.parent = static_cast<::Window>(parent);
    view.fitTo = std::move(fitTo);
    views.push_back(view);
    auto& added = views.back();
    findWindow(added);
    // The parent's size changes reach the framework's connection as well (each client
    // chooses its own events on a window).
    auto* x = juce::X11Symbols::getInstance();
    XWindowAttributes attributes {};
    if (x->xGetWindowAttributes(display(), added.parent, &attributes) != 0)
    {
        added.parentEventsBefore = attributes.your_event_mask;
        x->xSelectInput(display(), added.parent, attributes.your_event_mask | StructureNotifyMask);
        parentSized(added, attributes.width, attributes.height);
    }
    EmbeddedPosition::viewAttached(owner, parent);
}

void EmbeddedWindow::viewRemoved(const void* owner)
{
    auto* view = viewOf(owner);
    if (view == nullptr)
        return;
    if (view->holdsKeyboard && view->window != 0)
    {
        // The X focus the window took goes back to the host's window that had it, rather
        // than to the parent the server reverts it to when the window goes: keys do not
        // travel above the focus window, and a host rarely reads them at that parent.
        ::Window focus = 0;
        int revert = 0;
        originals.getInputFocus(display(), &focus, &revert);
        XWindowAttributes attributes {};
        auto* x = juce::X11Symbols::getInstance();
        const bool before = view->focusBefore != 0 && x->xGetWindowAttributes(display(), view->focusBefore, &attributes) != 0
                            && attributes.map_state == IsViewable;
        if (before && (focus == view->window || focus == view->parent || focus == None))
        {
            originals.setInputFocus(display(), view->focusBefore, RevertToParent, CurrentTime);
            x->xFlush(display());
        }
    }
    EmbeddedPosition::viewRemoved(owner);
    juce::X11Symbols::getInstance()->xSelectInput(display(), view->parent, view->parentEventsBefore);
    views.erase(views.begin() + (view - views.data()));
    if (views.empty())
        uninstall();
}

void EmbeddedWindow::hostFocusChanged(const void* owner, bool focused)
{
    auto* view = viewOf(owner);
    if (view == nullptr || focused || ! view->holdsKeyboard)
        return;
    view->holdsKeyboard = false;
    if (auto* peer = peerOf(*view))
        if (peer->getComponent().hasKeyboardFocus(true))
            peer->handleFocusLoss();
}

bool EmbeddedWindow::deliverKey(const void* owner, const juce::KeyPress& key, bool isDown)
{
    auto* view = viewOf(owner);
    if (view == nullptr || findWindow(*view) == 0)
        return false;
    auto* peer = peerOf(*view);
    if (peer == nullptr || ! peer->getComponent().hasKeyboardFocus(true))
        return false;
    return isDown ? peer->handleKeyPress(key) : peer->handleKeyUpOrDown(false);
}
} // namespace quorvin::vst3
