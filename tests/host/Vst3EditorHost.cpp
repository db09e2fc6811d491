/*
 * Plays the host's side of a VST3 plug-in editor on Linux: it makes a component and controller
 * from a module, offers the editor an X11 window, a frame and a run loop, and records what the
 * plug-in does with them. HostedInstance creates and connects the two objects and makes the view.
 * HostFrame answers the view's resize requests and hands out the run loop. CountingRunLoop polls
 * descriptors and calls timers while dispatch runs, and HostWindow moves focus and keys between
 * host and editor while pump runs. Neither works in the background, so a test has to keep calling
 * both.
 */
#include "Vst3EditorHost.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qvtest
{
using namespace Steinberg;

// Interface ids are matched as 16 raw bytes, so a wrong word here builds without complaint and
// shows up as an interface that seems unsupported.
const ClassId funknownIid = classIdFromWords(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
const ClassId plugViewIid = classIdFromWords(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
const ClassId plugFrameIid = classIdFromWords(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
const ClassId runLoopIid = classIdFromWords(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
const ClassId componentIid = classIdFromWords(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
const ClassId editControllerIid = classIdFromWords(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
const ClassId connectionPointIid = classIdFromWords(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
const ClassId contentScaleSupportIid = classIdFromWords(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
const ClassId pluginBaseIid = classIdFromWords(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
const ClassId editController2Iid = classIdFromWords(0x7F4EFE59, 0xF3204967, 0xAC27A3AE, 0xAFB63038);
const ClassId midiMappingIid = classIdFromWords(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
const ClassId unitInfoIid = classIdFromWords(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);
const ClassId channelInfoListenerIid = classIdFromWords(0x0F194781, 0x8D984ADA, 0xBBA0C1EF, 0xC011D8D0);
const ClassId dependentIid = classIdFromWords(0xF52B7AAE, 0xDE72416D, 0x8AF18ACE, 0x9DD7BD5E);
const ClassId editControllerHostEditingIid = classIdFromWords(0xC1271208, 0x70594098, 0xB9DD34B3, 0x6BB0195E);
const ClassId noteExpressionControllerIid = classIdFromWords(0xB7F8F859, 0x41234872, 0x91169581, 0x4F3721A3);
const ClassId keyswitchControllerIid = classIdFromWords(0x1F2F76D3, 0xBFFB4B96, 0xB99527A5, 0x5EBCCEF4);
const ClassId parameterFinderIid = classIdFromWords(0x0F618302, 0x215D4587, 0xA512073C, 0x77B9D383);
const ClassId parameterFunctionNameIid = classIdFromWords(0x6D21E1DC, 0x91199D4B, 0xA2A02FEF, 0x6C1AE55C);
const ClassId xmlRepresentationControllerIid = classIdFromWords(0xA81A0471, 0x48C34DC4, 0xAC30C9E1, 0x3C8393D5);
const ClassId componentHandlerIid = classIdFromWords(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
const ClassId componentHandler2Iid = classIdFromWords(0xF040B4B3, 0xA36045EC, 0xABCDC045, 0xB4D5A2CC);

namespace
{
constexpr int32_t resultOk = 0;
constexpr int32_t resultFalse = 1;
constexpr int32_t noInterface = -1;

// Both sides are read for exactly 16 bytes, so iid must point to a full id and not to a terminated
// string.
bool same(const uint8_t* iid, const ClassId& id)
{
    return std::memcmp(iid, id.data(), 16) == 0;
}

// Counts over the whole process and is not set back, so a test compares the values before and
// after a step. It is atomic because Xlib calls the one handler on whichever thread meets the
// error.
std::atomic<int> xErrors { 0 };

// Returning lets the program go on, where Xlib's default handler would end it. Xlib ignores the
// returned value.
int countXError(Display*, XErrorEvent*)
{
    ++xErrors;
    return 0;
}

// Taken from the steady clock, so a change of the system time can't stretch or cut short a wait.
uint64_t nowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
} // namespace

// The handler is global to the process, so it also catches errors on connections the plug-in opens
// through the same Xlib.
void tolerateXErrors()
{
    XSetErrorHandler(&countXError);
}

int xErrorsSeen()
{
    return xErrors.load();
}

// The pointer leads into id itself and is valid only as long as id lives.
const uint8_t* iidOf(const ClassId& id)
{
    return id.data();
}

CountingRunLoop::~CountingRunLoop()
{
    abandon();
}

// Takes a reference on the handler and counts it in references, which unregistering takes back.
// One handler may be registered for several descriptors, each with its own entry. A null handler
// is refused and counts as nothing.
int32_t CountingRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    if (handler == nullptr)
        return resultFalse;
    handler->addRef();
    ++references;
    ++registrations;
    events.push_back({ handler, fd });
    everRegistered.insert(fd);
    // The system reuses descriptor numbers, so one that is registered again no longer counts as
    // unregistered, while everRegistered keeps it.
    unregistered.erase(fd);
    return resultOk;
}

// Removes the handler's entries according to unregisterRule. With a handler on descriptors 7 and
// 9, oneDescriptorPerCall drops 7 and leaves 9 for a second call, and the other behaviour drops
// both at once. An unknown handler gives resultFalse.
int32_t CountingRunLoop::unregisterEventHandler(Linux::IEventHandler* handler)
{
    bool removed = false;
    for (auto it = events.begin(); it != events.end();)
    {
        if (it->handler != handler)
        {
            ++it;
            continue;
        }
        unregistered.insert(it->fd);
        // The entry goes before the release, as the release may destroy the handler and the list
        // must not still name it then.
        it = events.erase(it);
        --references;
        handler->release();
        removed = true;
        if (unregisterRule == Unregister::oneDescriptorPerCall)
            break;
    }
    return removed ? resultOk : resultFalse;
}

// Timers are keyed by handler, so a handler can have one timer at a time and a second registration
// is refused without taking another reference. An interval of 0 is stored as 1.
int32_t CountingRunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
{
    if (handler == nullptr || timers.count(handler) != 0)
        return resultFalse;
    handler->addRef();
    ++references;
    timers[handler] = std::max<uint64_t>(milliseconds, 1);
    return resultOk;
}

int32_t CountingRunLoop::unregisterTimer(Linux::ITimerHandler* handler)
{
    const auto found = timers.find(handler);
    if (found == timers.end())
        return resultFalse;
    // Erased before the release for the same reason as an event entry: the handler may be gone
    // once release returns.
    timers.erase(found);
    --references;
    handler->release();
    return resultOk;
}

// The pointer is handed out without an addRef here, so the loop must outlive its users. An unknown
// id sets the object to null.
int32_t CountingRunLoop::queryInterface(const uint8_t* iid, void** object)
{
    if (same(iid, funknownIid) || same(iid, runLoopIid))
    {
        *object = static_cast<Linux::IRunLoop*>(this);
        return resultOk;
    }
    *object = nullptr;
    return noInterface;
}

// Runs the loop on the calling thread for about ms milliseconds. The body runs at least once, so
// dispatch(0) still serves descriptors that are ready now; a negative ms counts as 0.
void CountingRunLoop::dispatch(int ms)
{
    const uint64_t end = nowMs() + static_cast<uint64_t>(std::max(ms, 0));
    uint64_t nextTimer = nowMs() + 10;
    do
    {
        // Rebuilt on each pass, because handlers may have changed the registrations during the
        // pass before.
        std::vector<pollfd> fds;
        for (const auto& e : events)
            fds.push_back({ e.fd, POLLIN, 0 });
        // Waits 10 ms at most so that timers get their turn, and less near the end: with 4 ms left
        // the wait is 4. The comparison keeps the unsigned subtraction from wrapping once end has
        // passed.
        const int wait = static_cast<int>(std::min<uint64_t>(10, end > nowMs() ? end - nowMs() : 0));
        if (::poll(fds.data(), fds.size(), wait) > 0)
        {
            // A handler may register or unregister from inside its call: look each one up again.
            for (const auto& p : fds)
            {
                // poll reports hang-ups and errors without being asked for them, and they are
                // passed on too, so that a handler learns of a closed connection.
                if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                const auto found = std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.fd == p.fd; });
                if (found != events.end())
                    found->handler->onFDIsSet(p.fd);
            }
        }
        // A round calls each registered timer, whatever its interval. The next round is counted
        // from now, so after a stall of 35 ms there is one round and not three to catch up.
        if (nowMs() >= nextTimer)
        {
            nextTimer = nowMs() + 10;
            // Works on a copy of the keys, since onTimer may change the map while it is being
            // walked. The count check then skips a timer that an earlier one in the same round
            // unregistered.
            std::vector<Linux::ITimerHandler*> due;
            for (const auto& t : timers)
                due.push_back(t.first);
            for (auto* t : due)
                if (timers.count(t) != 0)
                    t->onTimer();
        }
    } while (nowMs() < end);
}

// Picks up the first registration as a loop does that has seen an event but not yet delivered it.
// The extra reference keeps the handler alive if it is unregistered in between; it is not part of
// references, and deliverLate gives it back.
CountingRunLoop::Collected CountingRunLoop::collect()
{
    if (events.empty())
        return {};
    events.front().handler->addRef();
    return { events.front().handler, events.front().fd };
}

// Calls the handler even when it has been unregistered since collect, which is the case this pair
// exists to produce. Each collected value is good for one call, because its reference is released
// here.
void CountingRunLoop::deliverLate(const Collected& collected)
{
    if (collected.handler == nullptr)
        return;
    collected.handler->onFDIsSet(collected.fd);
    collected.handler->release();
}

// Forgets the registrations without calling or releasing the handlers, which may no longer exist
// by now. The counter references keeps its value, so it still tells how many were not
// unregistered.
void CountingRunLoop::abandon()
{
    events.clear();
    timers.clear();
}

// Scales the requested size by windowTimes for the X window, while the view gets its own unscaled
// rectangle back. With windowTimes at 1.5, a request of 400 by 300 makes a window of 600 by 450
// and onSize still hears 400 by 300.
int32_t HostFrame::resizeView(IPlugView* view, ViewRect* newSize)
{
    if (view == nullptr || newSize == nullptr)
        return resultFalse;
    ++resizes;
    // At least 1, because X refuses a window with a width or height of 0.
    const int w = std::max(static_cast<int>(std::lround((newSize->right - newSize->left) * windowTimes)), 1);
    const int h = std::max(static_cast<int>(std::lround((newSize->bottom - newSize->top) * windowTimes)), 1);
    if (x != nullptr)
    {
        XResizeWindow(x, xWindow, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFlush(x);
    }
    // With tellsView off the request succeeds but no onSize follows from here.
    return tellsView ? view->onSize(newSize) : resultOk;
}

int32_t HostFrame::queryInterface(const uint8_t* iid, void** object)
{
    if (same(iid, funknownIid) || same(iid, plugFrameIid))
    {
        *object = static_cast<IPlugFrame*>(this);
        return resultOk;
    }
    // On Linux a plug-in asks the frame for the run loop. Without one set the query fails like
    // that for any unknown interface.
    if (same(iid, runLoopIid) && runLoop != nullptr)
    {
        *object = runLoop;
        return resultOk;
    }
    *object = nullptr;
    return noInterface;
}

// Opens its own display connection and leaves display null if that fails. In the none mode one
// bare window serves as both window and toplevel. In the other modes the editor's window sits
// below a strip of the host's own, and the constructor returns once the toplevel has the focus or
// the waits have run out.
HostWindow::HostWindow(HostKeys keyBehaviour, int width, int height, unsigned long background)
    : keys(keyBehaviour), display(XOpenDisplay(nullptr))
{
    if (display == nullptr)
        return;
    if (keys == HostKeys::none)
    {
        window = toplevel = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                                static_cast<unsigned>(height), 0, 0, background);
        XMapWindow(display, window);
        XFlush(display);
        return;
    }
    xembedAtom = XInternAtom(display, "_XEMBED", False);
    protocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
    takeFocusAtom = XInternAtom(display, "WM_TAKE_FOCUS", False);
    toplevel = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height + stripHeight), 0, 0, 0x808080);
    // These are the events pump acts on for the toplevel; a kind left out here would not arrive
    // there.
    XSelectInput(display, toplevel, KeyPressMask | KeyReleaseMask | ButtonPressMask | FocusChangeMask);
    window = XCreateSimpleWindow(display, toplevel, 0, stripHeight, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0,
                                 background);
    // Reports the creation, mapping and destruction of the children of window, which is how pump
    // notices that the editor's window has come or gone.
    XSelectInput(display, window, SubstructureNotifyMask);

    // For a window manager: placed by the program at the origin, undecorated, taking the
    // input focus itself when told to (the "locally active" model toolkits use).
    XStoreName(display, toplevel, "Quorvin test host");
    XSizeHints placement {};
    placement.flags = USPosition | PPosition;
    XSetWMNormalHints(display, toplevel, &placement);
    XWMHints hints {};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display, toplevel, &hints);
    Atom protocols[] = { takeFocusAtom };
    XSetWMProtocols(display, toplevel, protocols, 1);
    const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    const long noDecorations[5] = { 2, 0, 0, 0, 0 };  // flags: decorations; decorations: none
    // Xlib takes format 32 data as an array of long, even where a long has 64 bits, so the array
    // must not be made of 32-bit integers.
    XChangeProperty(display, toplevel, motif, motif, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(noDecorations), 5);

    XMapWindow(display, window);
    XMapWindow(display, toplevel);
    XSync(display, False);
    // Viewable at once without a window manager; a window manager maps it once framed. A
    // manager that was still starting when the window was mapped may never take that map
    // request up (openbox leaves the window unmapped): the host maps it again until it shows.
    for (int waited = 0; waited < 20000; waited += 5)
    {
        XWindowAttributes a {};
        if (XGetWindowAttributes(display, toplevel, &a) && a.map_state == IsViewable)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // True on every 50th step, at 245, 495, 745 and so on, which repeats the map request about
        // every 250 ms.
        if (waited % 250 == 245)
        {
            XMapWindow(display, toplevel);
            XSync(display, False);
        }
    }
    if (! managedByWindowManager())
    {
        takeFocus();
        return;
    }
    // A window manager decides the focus: the host asks it to activate its window, as a
    // toolkit does for a window it shows, and has it once the manager focused it.
    XEvent activate {};
    activate.xclient.type = ClientMessage;
    activate.xclient.window = toplevel;
    activate.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    activate.xclient.format = 32;
    activate.xclient.data.l[0] = 1;  // from an application
    activate.xclient.data.l[1] = CurrentTime;
    // Sent to the root window with the substructure masks, since that is where a window manager
    // listens for such requests.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &activate);
    XFlush(display);
    // The manager may answer with WM_TAKE_FOCUS, and pump is what then sets the focus, so waiting
    // without it could run to the limit of about 20 seconds.
    for (int waited = 0; waited < 20000 && focusNow() != toplevel; waited += 10)
    {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Looks for the property a standard window manager sets on the root window. The atom is not
// created by the lookup, so None already means that no client has ever named it.
bool HostWindow::managedByWindowManager() const
{
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                          &after, &data)
                           == Success
                       && items == 1;
    if (data != nullptr)
        XFree(data);
    return found;
}

// May return None or PointerRoot, which are not windows; check for them before using the result as
// one.
unsigned long HostWindow::focusNow() const
{
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

// Climbs from the focused window towards the root. Meeting clientWindow first means the editor has
// the focus, meeting toplevel first means the host has it. Focus on window itself therefore counts
// as the host's, and focus on a child of the client does not.
bool HostWindow::hostHasFocus() const
{
    const Window focus = focusNow();
    if (focus == None || focus == PointerRoot)
        return false;
    for (Window w = focus; w != 0;)
    {
        if (w == clientWindow && clientWindow != 0)
            return false;
        if (w == toplevel)
            return true;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // The focused window belongs to someone else and can vanish between the two requests; that
        // counts as no focus.
        if (! XQueryTree(display, w, &root, &parent, &children, &count))
            return false;
        if (children != nullptr)
            XFree(children);
        w = parent == root ? 0 : parent;
    }
    return false;
}

HostWindow::~HostWindow()
{
    if (display == nullptr)
        return;
    // Destroying the toplevel takes its child windows along, and in the none mode window is the
    // same one, so a single call covers both cases.
    XDestroyWindow(display, toplevel);
    XCloseDisplay(display);
}

std::string HostWindow::toplevelId() const
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%lx", toplevel);
    return text;
}

// The sync makes the server handle the request before this returns, so a focusNow right after it
// sees the effect.
void HostWindow::takeFocus()
{
    XSetInputFocus(display, toplevel, RevertToParent, CurrentTime);
    XSync(display, False);
}

// Takes the first child of window that carries _XEMBED_INFO as the client, and does nothing while
// one is known. The client is remembered in the forwardsKeys mode too, for hostHasFocus, but only
// xembed and editorHost send it the opening messages. In editorHost it gets the focus at once, in
// xembed after asking for it or not at all.
void HostWindow::findClient()
{
    if (clientWindow != 0)
        return;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (! XQueryTree(display, window, &root, &parent, &children, &count))
        return;
    const Atom info = XInternAtom(display, "_XEMBED_INFO", False);
    for (unsigned int i = 0; i < count && clientWindow == 0; ++i)
    {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The request also succeeds when the property is missing, with type None, so success alone
        // does not prove an XEmbed client.
        if (XGetWindowProperty(display, children[i], info, 0, 2, False, AnyPropertyType, &type, &format, &items, &after, &data) == Success
            && type != None && items >= 2)
            clientWindow = children[i];
        if (data != nullptr)
            XFree(data);
    }
    if (children != nullptr)
        XFree(children);
    if (clientWindow != 0 && (keys == HostKeys::xembed || keys == HostKeys::editorHost))
    {
        // XEMBED_EMBEDDED_NOTIFY (the embedder and protocol version 0), then
        // XEMBED_WINDOW_ACTIVATE: the host's window has the focus.
        sendXEmbed(0, 0, static_cast<long>(window), 0);
        sendXEmbed(1);
        if (keys == HostKeys::editorHost)
        {
            sendXEmbed(4, 0);  // XEMBED_FOCUS_IN, XEMBED_FOCUS_CURRENT
            clientHasFocus = true;
        }
    }
}

// Fills the five longs in XEmbed order: time, message, detail and two data values. With an empty
// event mask X delivers to the client that created the window, whatever events it selected.
void HostWindow::sendXEmbed(long message, long detail, long data1, long data2)
{
    XEvent e {};
    e.xclient.type = ClientMessage;
    e.xclient.window = clientWindow;
    e.xclient.message_type = xembedAtom;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = message;
    e.xclient.data.l[2] = detail;
    e.xclient.data.l[3] = data1;
    e.xclient.data.l[4] = data2;
    XSendEvent(display, clientWindow, False, NoEventMask, &e);
    XFlush(display);
}

namespace
{
// The VST3 virtual key codes and modifier flags a host passes to onKeyDown.
constexpr int16_t vstKeyBack = 1, vstKeyTab = 2, vstKeyReturn = 4, vstKeyEscape = 6, vstKeyEnd = 9, vstKeyHome = 10, vstKeyLeft = 11,
                  vstKeyRight = 13, vstKeyDelete = 22;
constexpr int16_t vstShift = 1 << 0, vstAlternate = 1 << 1, vstCommand = 1 << 2;

// Gives 0 for a key outside the list, which tells forwardKey to pass a character instead.
int16_t vstKeyCode(KeySym sym)
{
    switch (sym)
    {
        case XK_BackSpace: return vstKeyBack;
        case XK_Tab:
        // Shift with Tab usually arrives as this symbol; the shift itself travels in the
        // modifiers.
        case XK_ISO_Left_Tab: return vstKeyTab;
        case XK_Return: return vstKeyReturn;
        case XK_Escape: return vstKeyEscape;
        case XK_End: return vstKeyEnd;
        case XK_Home: return vstKeyHome;
        case XK_Left: return vstKeyLeft;
        case XK_Right: return vstKeyRight;
        case XK_Delete: return vstKeyDelete;
        default: return 0;
    }
}
} // namespace

// Sends a key along one of three ways: as a copied X event to a focused XEmbed client, through
// onKeyDown and onKeyUp to keyView, or into ownKeys as the host's own. A key the view does not use
// also ends in ownKeys, where only presses are recorded. raw must point to an XEvent holding a key
// event.
void HostWindow::forwardKey(void* raw)
{
    auto& event = *static_cast<XEvent*>(raw);
    char text[8] {};
    KeySym sym = 0;
    const int length = XLookupString(&event.xkey, text, sizeof(text), &sym, nullptr);
    const bool down = event.type == KeyPress;
    if (keys == HostKeys::xembed && clientHasFocus && clientWindow != 0)
    {
        XEvent copy = event;
        // The event names the toplevel it was sent to, so the copy is readdressed to look as if it
        // had happened in the client.
        copy.xkey.window = clientWindow;
        copy.xkey.subwindow = None;
        XSendEvent(display, clientWindow, False, down ? KeyPressMask : KeyReleaseMask, &copy);
        XFlush(display);
        return;
    }
    if (keys == HostKeys::forwardsKeys && keyView != nullptr)
    {
        const int16_t code = vstKeyCode(sym);
        // A key has either a code or a character: Return gives code 4 and character 0. Going
        // through unsigned char keeps a byte such as 0xE9 from becoming 0xFFE9 where char is
        // signed.
        const char16_t character = code == 0 && length == 1 ? static_cast<char16_t>(static_cast<unsigned char>(text[0])) : 0;
        int16_t modifiers = 0;
        if ((event.xkey.state & ShiftMask) != 0)
            modifiers |= vstShift;
        if ((event.xkey.state & ControlMask) != 0)
            modifiers |= vstCommand;
        if ((event.xkey.state & Mod1Mask) != 0)
            modifiers |= vstAlternate;
        // With Ctrl the character is the control code; hosts pass the letter.
        const char16_t key = (event.xkey.state & ControlMask) != 0 && sym < 0x80 ? static_cast<char16_t>(sym) : character;
        const int32_t used = down ? keyView->onKeyDown(key, code, modifiers) : keyView->onKeyUp(key, code, modifiers);
        if (used == resultOk)
            return;
    }
    if (down)
        ownKeys.push_back(sym);
}

// Handles the events that have arrived and returns without waiting for more. The none mode leaves
// its events alone. Finding the client, passing on keys and answering focus requests all happen
// here, so they stand still between calls.
void HostWindow::pump()
{
    if (display == nullptr || keys == HostKeys::none)
        return;
    while (XPending(display) > 0)
    {
        XEvent event {};
        XNextEvent(display, &event);
        switch (event.type)
        {
            case MapNotify:
            case CreateNotify:
                // Tried on both events because the client may not have set _XEMBED_INFO yet when
                // its window is created.
                findClient();
                break;
            case DestroyNotify:
                if (event.xdestroywindow.window == clientWindow)
                {
                    // findClient looks again only once this is 0, so a reopened editor depends on
                    // it.
                    clientWindow = 0;  // an embedder forgets a client that is gone, and its focus
                    clientHasFocus = false;
                }
                break;
            case KeyPress:
            case KeyRelease:
                forwardKey(&event);
                break;
            case ButtonPress:
                // A click in the host's own area: the host's controls take the keys again.
                if (event.xbutton.window == toplevel && event.xbutton.subwindow == None)
                {
                    if ((keys == HostKeys::xembed || keys == HostKeys::editorHost) && clientHasFocus)
                    {
                        clientHasFocus = false;
                        sendXEmbed(5);  // XEMBED_FOCUS_OUT
                    }
                    if (keys == HostKeys::forwardsKeys && keyView != nullptr)
                        keyView->onFocus(0);
                    takeFocus();
                }
                break;
            case FocusOut:
                // A host that keeps the focus takes it back from whatever took it.
                if ((keys == HostKeys::xembed || keys == HostKeys::forwardsKeys) && event.xfocus.window == toplevel
                    && event.xfocus.mode == NotifyNormal && event.xfocus.detail != NotifyPointer)
                    takeFocus();
                break;
            case ClientMessage:
                if (event.xclient.message_type == protocolsAtom && static_cast<Atom>(event.xclient.data.l[0]) == takeFocusAtom)
                {
                    // The window manager focused the host (a click anywhere in it): the host
                    // puts the X focus on its window with the time of the click.
                    ++takeFocusMessages;
                    XSetInputFocus(display, toplevel, RevertToParent, static_cast<Time>(event.xclient.data.l[1]));
                    XFlush(display);
                }
                else if (keys == HostKeys::xembed && event.xclient.message_type == xembedAtom && event.xclient.data.l[1] == 3)
                {
                    // XEMBED_REQUEST_FOCUS: granted (XEMBED_FOCUS_IN, XEMBED_FOCUS_CURRENT).
                    ++focusRequests;
                    clientHasFocus = true;
                    sendXEmbed(4, 0);
                }
                break;
            default:
                break;
        }
    }
}

// Builds the pair in the order a host does: component, its controller class, controller, then the
// connection. The first step that fails sets errorText and returns, leaving the later pointers
// unset, and the destructor checks each pointer for that reason.
HostedInstance::HostedInstance(const Vst3Module& module, const ClassId& componentClass)
{
    auto* factory = static_cast<IPluginFactory*>(module.factoryObject());
    if (factory == nullptr)
    {
        errorText = "module not open";
        return;
    }
    void* object = nullptr;
    if (factory->createInstance(reinterpret_cast<const char*>(componentClass.data()), reinterpret_cast<const char*>(componentIid.data()),
                                &object)
            != resultOk
        || object == nullptr)
    {
        errorText = "no component";
        return;
    }
    component = static_cast<Vst::IComponent*>(object);
    if (component->initialize(nullptr) != resultOk)
    {
        errorText = "component did not initialise";
        return;
    }
    // The component names its controller's class, so the caller needs to know only the component's
    // id.
    uint8_t controllerClass[16] {};
    if (component->getControllerClassId(controllerClass) != resultOk)
    {
        errorText = "no controller class";
        return;
    }
    object = nullptr;
    if (factory->createInstance(reinterpret_cast<const char*>(controllerClass), reinterpret_cast<const char*>(editControllerIid.data()), &object)
            != resultOk
        || object == nullptr)
    {
        errorText = "no controller";
        return;
    }
    controller = static_cast<Vst::IEditController*>(object);
    if (controller->initialize(nullptr) != resultOk)
    {
        errorText = "controller did not initialise";
        return;
    }
    void* a = nullptr;
    void* b = nullptr;
    if (component->queryInterface(connectionPointIid.data(), &a) != resultOk || controller->queryInterface(connectionPointIid.data(), &b) != resultOk)
    {
        errorText = "no connection points";
        return;
    }
    componentPoint = static_cast<Vst::IConnectionPoint*>(a);
    controllerPoint = static_cast<Vst::IConnectionPoint*>(b);
    // Each side has to be told of the other. The second connect is not tried when the first is
    // refused, and connected needs both.
    connected = componentPoint->connect(controllerPoint) == resultOk && controllerPoint->connect(componentPoint) == resultOk;
    if (! connected)
        errorText = "connection refused";
}

// Undoes the constructor backwards: the two sides are parted while both still work, then the
// connection points are released, and the controller is ended before the component. Views from
// createEditorView are not tracked here.
HostedInstance::~HostedInstance()
{
    if (connected)
    {
        componentPoint->disconnect(controllerPoint);
        controllerPoint->disconnect(componentPoint);
    }
    if (componentPoint != nullptr)
        componentPoint->release();
    if (controllerPoint != nullptr)
        controllerPoint->release();
    if (controller != nullptr)
    {
        controller->terminate();
        controller->release();
    }
    if (component != nullptr)
    {
        component->terminate();
        component->release();
    }
}

// Returns null without a controller; otherwise whatever the controller gives, which may be null as
// well.
IPlugView* HostedInstance::createEditorView()
{
    return controller != nullptr ? controller->createView("editor") : nullptr;
}

namespace
{
/** A stream into memory, as a host hands one to getState. */
class MemoryStream final : public IBStream
{
public:
    std::string bytes;

    int32_t read(void*, int32_t, int32_t* numBytesRead) override
    {
        if (numBytesRead != nullptr)
            *numBytesRead = 0;
        return resultFalse;
    }
    int32_t write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) override
    {
        // A negative count would turn into a huge size in the cast below, so it is refused before
        // anything is appended.
        if (buffer == nullptr || numBytes < 0)
            return resultFalse;
        bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(numBytes));
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return resultOk;
    }
    int32_t seek(int64_t, int32_t, int64_t* result) override
    {
        if (result != nullptr)
            *result = static_cast<int64_t>(bytes.size());
        return resultFalse;
    }
    int32_t tell(int64_t* pos) override
    {
        if (pos != nullptr)
            *pos = static_cast<int64_t>(bytes.size());
        return resultOk;
    }
    int32_t queryInterface(const uint8_t*, void** object) override
    {
        *object = nullptr;
        return noInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
};
} // namespace

// An empty string stands for a missing component, a refused getState and a state without bytes
// alike. Whatever was written before a refusal is dropped.
std::string HostedInstance::componentState() const
{
    if (component == nullptr)
        return {};
    MemoryStream stream;
    return component->getState(&stream) == resultOk ? stream.bytes : std::string();
}

// Gives resultFalse without a controller, and otherwise passes the controller's own answer
// through.
int32_t HostedInstance::setComponentHandler(FUnknown* handler)
{
    return controller != nullptr ? controller->setComponentHandler(handler) : resultFalse;
}
} // namespace qvtest
