// The framework's X layer (its X function table, display and window system) is needed here.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "vst3/EmbeddedPosition.h"

#include <algorithm>
#include <map>
#include <vector>

namespace quorvin::vst3
{
namespace
{
struct FollowedView
{
    const void* owner = nullptr;
    ::Window parent = 0;                // the window the host gave
    ::Window window = 0;                // the framework's window in it, once found
    std::vector<::Window> ancestors;    // the window's parent up to the root, the root left out
    juce::Point<int> parentOnScreen;    // where the server last put the window's parent
    bool measured = false;
};

/** A window some views watch, and the events the framework's connection chose on it before. */
struct Watched
{
    int views = 0;
    long eventsBefore = 0;
};

std::vector<FollowedView> followed;
std::map<::Window, Watched> watched;

::Display* display()
{
    return juce::XWindowSystem::getInstance()->getDisplay();
}

juce::X11Symbols* x11()
{
    return juce::X11Symbols::getInstance();
}

/** The parent of w (0 for the root or when w is gone), and the root. */
::Window parentOf(::Window w, ::Window* rootOut = nullptr)
{
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (x11()->xQueryTree(display(), w, &root, &parent, &children, &count) == 0)
        return 0;
    if (children != nullptr)
        x11()->xFree(children);
    if (rootOut != nullptr)
        *rootOut = root;
    return parent == root ? 0 : parent;
}

void watch(::Window w)
{
    auto& entry = watched[w];
    if (entry.views++ > 0)
        return;
    XWindowAttributes attributes {};
    if (x11()->xGetWindowAttributes(display(), w, &attributes) == 0)
        return;
    entry.eventsBefore = attributes.your_event_mask;
    if ((attributes.your_event_mask & StructureNotifyMask) == 0)
        x11()->xSelectInput(display(), w, attributes.your_event_mask | StructureNotifyMask);
}

void unwatch(::Window w, bool gone)
{
    const auto found = watched.find(w);
    if (found == watched.end() || --found->second.views > 0)
        return;
    if (! gone && (found->second.eventsBefore & StructureNotifyMask) == 0)
    {
        // Only the structure events are ours to take back: the window's mask may have
        // changed since for other reasons (the view's own keyboard layer selects on the parent).
        XWindowAttributes attributes {};
        if (x11()->xGetWindowAttributes(display(), w, &attributes) != 0)
            x11()->xSelectInput(display(), w, attributes.your_event_mask & ~StructureNotifyMask);
    }
    watched.erase(found);
}

/** The framework's window in the view's parent: its peer whose window's parent that is. */
::Window findWindow(FollowedView& view)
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

/** Watches the windows above the view's window (or above the parent it was given, while
    the framework's window is not found yet), after letting go of those it watched before. */
void rewatch(FollowedView& view)
{
    for (const auto w : view.ancestors)
        unwatch(w, false);
    view.ancestors.clear();
    const ::Window start = findWindow(view) != 0 ? parentOf(view.window) : view.parent;
    for (::Window at = start; at != 0 && view.ancestors.size() < 64; at = parentOf(at))
        view.ancestors.push_back(at);
    for (const auto w : view.ancestors)
        watch(w);
}

/** Has the framework ask the server where the view's window is now (the framework keeps the
    answer: its window's parent's position on the screen). */
void measure(FollowedView& view)
{
    if (findWindow(view) == 0)
        return;
    auto* windowSystem = juce::XWindowSystem::getInstance();
    windowSystem->getWindowBounds(view.window, view.parent);
    view.parentOnScreen = windowSystem->getPhysicalParentScreenPosition();
    view.measured = true;
}

FollowedView* viewOf(const void* owner)
{
    const auto found = std::find_if(followed.begin(), followed.end(), [owner](const FollowedView& v) { return v.owner == owner; });
    return found != followed.end() ? &*found : nullptr;
}

bool isPointerEvent(int type)
{
    return type == ButtonPress || type == ButtonRelease || type == MotionNotify || type == EnterNotify || type == LeaveNotify;
}
} // namespace

void EmbeddedPosition::viewAttached(const void* owner, unsigned long parent)
{
    if (owner == nullptr || parent == 0 || viewOf(owner) != nullptr || display() == nullptr)
        return;
    FollowedView view;
    view.owner = owner;
    view.parent = static_cast<::Window>(parent);
    followed.push_back(view);
    auto& added = followed.back();
    rewatch(added);
    // Asked after the windows above report their changes: nothing that moves them from now
    // on goes unseen.
    measure(added);
}

void EmbeddedPosition::viewRemoved(const void* owner)
{
    auto* view = viewOf(owner);
    if (view == nullptr)
        return;
    for (const auto w : view->ancestors)
        unwatch(w, false);
    followed.erase(followed.begin() + (view - followed.data()));
}

void EmbeddedPosition::eventRead(const void* xevent)
{
    if (followed.empty() || xevent == nullptr)
        return;
    const auto& event = *static_cast<const XEvent*>(xevent);
    const auto above = [](const FollowedView& view, ::Window w) {
        return std::find(view.ancestors.begin(), view.ancestors.end(), w) != view.ancestors.end();
    };
    switch (event.type)
    {
        case ConfigureNotify:
        case GravityNotify:
        case MapNotify:
            for (auto& view : followed)
                if (above(view, event.xany.window))
                    measure(view);
            return;
        case ReparentNotify:
            // A window above (the host's top-level taken into a frame), or the framework's
            // window itself, has a new parent: the windows above are others now.
            for (auto& view : followed)
                if (above(view, event.xreparent.window) || event.xreparent.window == findWindow(view))
                {
                    rewatch(view);
                    measure(view);
                }
            return;
        case DestroyNotify:
            for (auto& view : followed)
                if (above(view, event.xdestroywindow.window))
                {
                    unwatch(event.xdestroywindow.window, true);
                    view.ancestors.erase(std::remove(view.ancestors.begin(), view.ancestors.end(), event.xdestroywindow.window),
                                         view.ancestors.end());
                }
            return;
        default:
            break;
    }
    if (! isPointerEvent(event.type))
        return;
    for (auto& view : followed)
        if (findWindow(view) == event.xany.window)
        {
            // The framework's one value may hold another view's parent (or be older than the
            // window's last move, before it was found): asked again for this one.
            const auto now = juce::XWindowSystem::getInstance()->getPhysicalParentScreenPosition();
            if (! view.measured || now != view.parentOnScreen)
                measure(view);
            return;
        }
}
} // namespace quorvin::vst3
