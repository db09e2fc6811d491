// The framework's X layer (its X function table and display) is needed here.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "vst3/EmbeddedWindow.h"

#include "vst3/ServerPresses.h"
#include "vst3/EmbeddedPosition.h"

#include <algorithm>
#include <vector>

#include <unistd.h>

namespace quorvin::vst3
{
namespace
{
// XEmbed messages (version 0).
constexpr long xembedEmbeddedNotify = 0;
constexpr long xembedRequestFocus = 3;
constexpr long xembedFocusIn = 4;
constexpr long xembedFocusOut = 5;

// X's KeyPress event type (the framework's headers take the name for its own class).
constexpr int keyPressEvent = 2;

// How often, after one press or one text field opening, the window takes the X focus back
// for an open text field: enough for a window manager's and a toolkit's passing moves, and
// no tug of war with a host that insists.
constexpr int retakesPerPress = 3;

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
    long eventMask = 0;        // the framework's own events on its window
    bool keysSelected = true;  // whether that window takes key events now (the framework's mask has them)
    ::Time lastInput = CurrentTime;  // the server time of the last key or button event in the window
    int retakes = 0;                 // since the last press or text field opening
    std::function<void(int, int)> fitTo;
    int parentWidth = 0, parentHeight = 0;
    long parentEventsBefore = 0;  // the framework connection's events on the parent before
};

struct Originals
{
    juce::X11Symbols::XGetInputFocus getInputFocus = nullptr;
    juce::X11Symbols::XSetInputFocus setInputFocus = nullptr;
    juce::X11Symbols::XNextEvent nextEvent = nullptr;
    juce::X11Symbols::XPending pending = nullptr;
};

std::vector<EmbeddedView> views;
Originals originals;
::Atom xembedAtom = 0;
bool seesServerPresses = false;
/** An event the framework reads next, before the connection's own (a press held back
    while the framework is told first that its window has the keys). */
bool heldBack = false;
XEvent heldEvent {};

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

void selectKeys(EmbeddedView& view, bool on);
void refreshKeys(EmbeddedView& view);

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
            {
                view.window = w;
                XWindowAttributes attributes {};
                if (juce::X11Symbols::getInstance()->xGetWindowAttributes(display(), w, &attributes) != 0)
                {
                    view.eventMask = attributes.your_event_mask;
                    view.keysSelected = (view.eventMask & (KeyPressMask | KeyReleaseMask)) != 0;
                }
                refreshKeys(view);
                return w;
            }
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

/** A window of the host's around the view (its parent up to the root), where the host
    keeps the X focus while it forwards keys, or that the focus passes through. */
bool isHostWindow(const EmbeddedView& view, ::Window w)
{
    return std::find(view.ancestors.begin(), view.ancestors.end(), w) != view.ancestors.end();
}

/** Whether a window is in the same top-level window as the view: one around it, or another
    inside that top-level (a toolkit's focus proxy window there, which the toolkit gives the
    focus to when its window is focused). */
bool inViewsTopLevel(const EmbeddedView& view, ::Window w)
{
    for (::Window at = w; at != 0; at = parentOf(at))
        if (isHostWindow(view, at))
            return true;
    return false;
}

/** Whether a window is one of this program's own (the host's, whatever its place): the
    first window from it up to the root that names a process (_NET_WM_PID, which toolkits
    set on their top-level windows) names this one. */
bool isOwnProgramWindow(::Window w)
{
    auto* x = juce::X11Symbols::getInstance();
    const ::Atom pidAtom = x->xInternAtom(display(), "_NET_WM_PID", True);
    if (pidAtom == None)
        return false;
    for (::Window at = w; at != 0; at = parentOf(at))
    {
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (x->xGetWindowProperty(display(), at, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
            return false;
        const bool named = type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr;
        const bool ours = named && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == ::getpid();
        if (data != nullptr)
            x->xFree(data);
        if (named)
            return ours;
    }
    return false;
}

::Window realFocus()
{
    ::Window focus = None;
    int revert = 0;
    originals.getInputFocus(display(), &focus, &revert);
    return focus;
}

/** isOwnProgramWindow, remembered for the windows asked about (the framework asks for the
    focus often, and the answer takes a round trip a level). */
bool isOwnProgramWindowKnown(::Window w)
{
    static std::vector<std::pair<::Window, bool>> known;
    for (const auto& [window, own] : known)
        if (window == w)
            return own;
    if (known.size() >= 32)
        known.clear();
    known.emplace_back(w, isOwnProgramWindow(w));
    return known.back().second;
}

/** While a view holds the keyboard and the X focus is the host's (or the pointer's), the
    framework is told the focus is the view's window. The host's are the windows around the
    view and the host's other windows (a click on the plug-in while the host's main window
    has the focus gives the view the keys as much as one in a window around it). */
bool standsInForFocus(const EmbeddedView& view, ::Window focus)
{
    return view.holdsKeyboard && view.window != 0
           && (focus == None || focus == PointerRoot || isHostWindow(view, focus) || isOwnProgramWindowKnown(focus));
}

void hookedGetInputFocus(::Display* d, ::Window* focus, int* revert)
{
    originals.getInputFocus(d, focus, revert);
    if (focus == nullptr || viewWithWindow(*focus) != nullptr)
        return;
    for (auto& view : views)
        if (standsInForFocus(view, *focus))
        {
            *focus = view.window;
            return;
        }
}

/** The X focus to the view's window, with the time of the last input it had: a host or
    window manager that moved the focus for that same click or key afterwards still can. */
void takeFocus(EmbeddedView& view, ::Time time)
{
    const ::Window before = realFocus();
    if (before == view.window)
        return;
    if (before != PointerRoot && before != None)
        view.focusBefore = before;
    selectKeys(view, true);
    originals.setInputFocus(display(), view.window, RevertToParent, time);
    juce::X11Symbols::getInstance()->xFlush(display());
}

void startHolding(EmbeddedView& view)
{
    if (view.holdsKeyboard)
        return;
    view.holdsKeyboard = true;
    view.askedEmbedder = false;
    view.ancestors = ancestorsFrom(view.parent);
    const ::Window focus = realFocus();
    if (focus != view.window && focus != PointerRoot && focus != None)
        view.focusBefore = focus;
    refreshKeys(view);
}

/** The view no longer has the keys: the framework's controls are told, and the X focus
    the window has goes back to the host's window that had it (given back, with time). */
void stopHolding(EmbeddedView& view, bool giveBack, ::Time time)
{
    const bool held = view.holdsKeyboard;
    view.holdsKeyboard = false;
    view.askedEmbedder = false;
    view.retakes = 0;
    if (giveBack && view.window != 0 && realFocus() == view.window)
    {
        XWindowAttributes attributes {};
        auto* x = juce::X11Symbols::getInstance();
        ::Window to = view.focusBefore;
        if (to == 0 || x->xGetWindowAttributes(display(), to, &attributes) == 0 || attributes.map_state != IsViewable)
            to = view.ancestors.empty() ? view.parent : view.ancestors.back();
        originals.setInputFocus(display(), to, RevertToParent, time);
        x->xFlush(display());
    }
    if (held)
        if (auto* peer = peerOf(view))
            if (peer->getComponent().hasKeyboardFocus(true))
                peer->handleFocusLoss();
    refreshKeys(view);
}

/** A text field of the view's has the keyboard: typing goes to it. */
bool fieldOpen(const EmbeddedView& view)
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    auto* peer = peerOf(view);
    auto* field = dynamic_cast<juce::TextEditor*>(focused);
    return field != nullptr && ! field->isReadOnly() && peer != nullptr && peer->getComponent().isParentOf(field);
}

/** Whether the view's window takes the key events the server reports to it. A key typed
    while the X focus is a window of the host's goes to the window under the pointer when
    that is inside the focus window: were the view's window to take it there, a host's
    shortcut typed with the pointer over the editor would never reach the host. So the
    window takes keys only while they are its own: while it has the X focus, while one of
    its text fields is open (where a host keeps the X focus, the keys typed over it), and
    while it holds the keyboard after asking its XEmbed embedder for the focus (an embedder
    forwards the keys as events sent to the window's key mask). An embedder that gives the
    focus unasked (as it shows the view) forwards nothing or only what its own shortcuts
    leave. */
void selectKeys(EmbeddedView& view, bool on)
{
    if (view.window == 0 || view.keysSelected == on || view.eventMask == 0)
        return;
    view.keysSelected = on;
    const long keys = KeyPressMask | KeyReleaseMask;
    auto* x = juce::X11Symbols::getInstance();
    x->xSelectInput(display(), view.window, on ? (view.eventMask | keys) : (view.eventMask & ~keys));
    x->xFlush(display());
}

void refreshKeys(EmbeddedView& view)
{
    if (view.window != 0)
        selectKeys(view, fieldOpen(view) || (view.embedder != 0 && view.holdsKeyboard && view.askedEmbedder) || realFocus() == view.window);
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
    // Which view has the keys is decided here (by presses, focus events and the host), not
    // by the framework's requests: those come at every press, with no time, and would take
    // the keys from a host that kept them.
    if (! view->holdsKeyboard)
        return;
    takeFocus(*view, time != CurrentTime ? time : view->lastInput);
}

/** The framework's focus listener: a text field that opens in a view that holds the keys
    takes the X focus, so that keys typed with the pointer anywhere reach it. */
struct FieldWatch final : juce::FocusChangeListener
{
    void globalFocusChanged(juce::Component*) override
    {
        for (auto& view : views)
        {
            if (view.holdsKeyboard && view.window != 0 && fieldOpen(view) && realFocus() != view.window)
            {
                view.retakes = 0;
                takeFocus(view, view.lastInput);
            }
            refreshKeys(view);
        }
    }
};

FieldWatch fieldWatch;

/** A press the server reports anywhere: one outside every window of the framework's (the
    host's own controls, another program) gives the keys of every view back. */
void pressSomewhere(::Time time)
{
    auto* x = juce::X11Symbols::getInstance();
    ::Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer(i))
        {
            const auto w = static_cast<::Window>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()));
            XWindowAttributes attributes {};
            if (w != 0 && x->xGetWindowAttributes(display(), w, &attributes) != 0 && attributes.map_state == IsViewable
                && x->xQueryPointer(display(), w, &root, &child, &rootX, &rootY, &winX, &winY, &mask) != 0 && winX >= 0 && winY >= 0
                && winX < attributes.width && winY < attributes.height)
                return;  // one of ours: its own press follows
        }
    for (auto& view : views)
        if (view.holdsKeyboard)
            stopHolding(view, true, time);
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

/** The framework is told that the view's window has the focus before it handles a press
    there (a FocusIn of our own, the press held back until it has read it): the press then
    opens a control with the framework already focused, and the FocusIn the server sends
    later changes nothing. Otherwise that later FocusIn would hand the keys back to the
    control that had them before, away from a text field the press opened. */
void focusBeforePress(EmbeddedView& view, XEvent* event)
{
    heldEvent = *event;
    heldBack = true;
    XEvent in {};
    in.xfocus.type = FocusIn;
    in.xfocus.serial = event->xany.serial;
    in.xfocus.send_event = True;
    in.xfocus.display = event->xany.display;
    in.xfocus.window = view.window;
    in.xfocus.mode = NotifyNormal;
    in.xfocus.detail = NotifyNonlinear;
    *event = in;
}

/** The X focus left the view's window. To the host's own windows in the view's top-level
    while the keyboard is the view's, with no press elsewhere since (a window manager
    focusing the host on a click on the plug-in, a toolkit answering it or moving it to its
    focus proxy, a host taking the focus back): the view keeps the keys, an open text field
    takes the X focus back (a few times), and an XEmbed embedder is asked for the focus, so
    that it forwards the keys. Anywhere else, the keys go with it. */
void focusLeft(EmbeddedView& view)
{
    if (! view.holdsKeyboard)
        return;
    const ::Window now = realFocus();
    if (now == view.window)
        return;
    view.ancestors = ancestorsFrom(view.parent);
    // Where the server reports presses anywhere, a press outside already took the keys;
    // elsewhere a move while the pointer is outside the view stands for one.
    const bool passing = (now == PointerRoot || now == None || inViewsTopLevel(view, now)) && (seesServerPresses || view.pointerInside);
    if (! passing)
    {
        stopHolding(view, false, CurrentTime);
        return;
    }
    if (view.embedder != 0 && ! view.askedEmbedder)
    {
        view.askedEmbedder = true;
        sendToEmbedder(view, xembedRequestFocus);
    }
    if (fieldOpen(view) && view.retakes < retakesPerPress)
    {
        ++view.retakes;
        takeFocus(view, view.lastInput);
    }
}

int hookedPending(::Display* d)
{
    return originals.pending(d) + (heldBack ? 1 : 0);
}

int hookedNextEvent(::Display* d, XEvent* event)
{
    if (heldBack)
    {
        heldBack = false;
        *event = heldEvent;
        return 0;
    }
    const int r = originals.nextEvent(d, event);
    EmbeddedPosition::eventRead(event);
    if (event->type == ConfigureNotify)
    {
        for (auto& parentView : views)
            if (parentView.parent == event->xconfigure.window)
                parentSized(parentView, event->xconfigure.width, event->xconfigure.height);
        return r;
    }
    unsigned long pressTime = 0;
    if (ServerPresses::isPress(d, *event, pressTime))
    {
        pressSomewhere(static_cast<::Time>(pressTime));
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
                    startHolding(*view);
                else if (message == xembedFocusOut)
                    stopHolding(*view, false, CurrentTime);
                refreshKeys(*view);
            }
            break;
        // Crossings of a grab (a window manager's on the click it focuses by, a popup's)
        // are no moves of the pointer.
        case EnterNotify:
            if (event->xcrossing.mode == NotifyNormal)
                view->pointerInside = true;
            break;
        case LeaveNotify:
            if (event->xcrossing.mode == NotifyNormal && event->xcrossing.detail != NotifyInferior)
                view->pointerInside = false;
            break;
        case MotionNotify:
            view->pointerInside = true;
            break;
        case keyPressEvent:
        case KeyRelease:
            view->lastInput = event->xkey.time;
            break;
        case ButtonRelease:
            view->lastInput = event->xbutton.time;
            break;
        case ButtonPress:
            view->lastInput = event->xbutton.time;
            if (event->xbutton.button < Button1 || event->xbutton.button > Button3)
                break;
            // A click on the plug-in gives it the keys: it takes the X focus itself only
            // where the focus is in another program's window, and otherwise only once a
            // text field opens (the host's shortcuts keep working until then). Another of
            // the host's windows (its main window, beside the one the editor is in) is the
            // host's too.
            view->pointerInside = true;
            view->retakes = 0;
            startHolding(*view);
            if (const ::Window focus = realFocus(); focus != view->window && focus != PointerRoot && focus != None
                                                    && ! isHostWindow(*view, focus) && ! isOwnProgramWindowKnown(focus))
                takeFocus(*view, view->lastInput);
            if (auto* peer = peerOf(*view); peer != nullptr && ! peer->getComponent().hasKeyboardFocus(true))
                focusBeforePress(*view, event);
            break;
        case FocusIn:
            // The window has the X focus (taken, or given by the host): it has the keys.
            if (event->xfocus.mode != NotifyGrab && event->xfocus.mode != NotifyUngrab && event->xfocus.detail != NotifyPointer
                && event->xfocus.send_event == False)
                startHolding(*view);
            if (event->xfocus.send_event == False)
                refreshKeys(*view);
            break;
        case FocusOut:
            // The server's notes to the window under the pointer (NotifyPointer) and focus
            // moves into it say nothing about this window's focus.
            if (event->xfocus.mode == NotifyNormal && event->xfocus.detail != NotifyPointer && event->xfocus.detail != NotifyPointerRoot
                && event->xfocus.detail != NotifyDetailNone && event->xfocus.detail != NotifyInferior)
                focusLeft(*view);
            refreshKeys(*view);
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
    originals = { x->xGetInputFocus, x->xSetInputFocus, x->xNextEvent, x->xPending };
    x->xGetInputFocus = &hookedGetInputFocus;
    x->xSetInputFocus = &hookedSetInputFocus;
    x->xNextEvent = &hookedNextEvent;
    x->xPending = &hookedPending;
    seesServerPresses = ServerPresses::start(display());
    juce::Desktop::getInstance().addFocusChangeListener(&fieldWatch);
}

void uninstall()
{
    if (originals.nextEvent == nullptr)
        return;
    juce::Desktop::getInstance().removeFocusChangeListener(&fieldWatch);
    heldBack = false;
    if (seesServerPresses)
        ServerPresses::stop(display());
    seesServerPresses = false;
    auto* x = juce::X11Symbols::getInstance();
    x->xGetInputFocus = originals.getInputFocus;
    x->xSetInputFocus = originals.setInputFocus;
    x->xNextEvent = originals.nextEvent;
    x->xPending = originals.pending;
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
    if (heldBack && heldEvent.xany.window == view->window)
        heldBack = false;  // a press on a window that is gone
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
    stopHolding(*view, true, CurrentTime);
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
