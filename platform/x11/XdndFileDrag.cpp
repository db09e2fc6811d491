/*
 * Runs one file drag over XDND on a private X connection, from a worker thread started by the
 * constructor. That thread opens the display and hands it to a Session, whose event loop follows
 * the pointer, talks to the window below it and answers requests for the file list. Selection
 * ownership comes first, then the pointer grab, because a target may ask for the data as soon as
 * it is entered. The cancel flag and a pipe are shared with other threads: the flag carries the
 * decision and the pipe wakes the loop from its poll. The outcome reaches the callback after the
 * connection is closed.
 */
#include "XdndFileDrag.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{
// A target is addressed in the lower of its own version and this one: a window that announces 7
// gets 5, one that announces 3 gets 3.
constexpr int highestVersion = 5;

long long nowMs()
{
    // The steady clock keeps the deadlines right when the wall clock is changed during a drag.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** One drag on its own connection, from taking the pointer to giving the selection up. */
class Session
{
public:
    // Keeps a reference to cancelFlag and borrows display and wakeFd, so all three must outlive
    // the session; closing them is left to the caller.
    Session(Display* display, const std::string& data, unsigned long excludedWindow, const XdndFileDrag::Waits& w,
            const std::atomic<bool>& cancelFlag, int wakeFd)
        : d(display), root(DefaultRootWindow(display)), text(data), excluded(excludedWindow), waits(w), cancelled(cancelFlag),
          wake(wakeFd)
    {
        const auto atom = [this](const char* name) { return XInternAtom(d, name, False); };
        aware = atom("XdndAware");
        proxy = atom("XdndProxy");
        enterType = atom("XdndEnter");
        positionType = atom("XdndPosition");
        statusType = atom("XdndStatus");
        leaveType = atom("XdndLeave");
        dropType = atom("XdndDrop");
        finishedType = atom("XdndFinished");
        selection = atom("XdndSelection");
        typeList = atom("XdndTypeList");
        actionCopy = atom("XdndActionCopy");
        uriList = atom("text/uri-list");
        textPlain = atom("text/plain");
        utf8Text = atom("text/plain;charset=utf-8");
        targets = atom("TARGETS");
        timestamp = atom("TIMESTAMP");
        stamp = atom("_QUORVIN_DRAG_STAMP");

        // The window is never mapped; it exists to own the selection and to be the source named in
        // messages. PropertyChangeMask is needed by takeSelection(), which waits for a property
        // event on it.
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.event_mask = PropertyChangeMask;
        own = XCreateWindow(d, root, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        // Format 32 data is handed to Xlib as an array of longs, whatever the size of a long, and
        // Atom has that size. The order matches the three types that moveTo() puts into the enter
        // message.
        const Atom types[] = { uriList, textPlain, utf8Text };
        XChangeProperty(d, own, typeList, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(types), 3);
        cursor = XCreateFontCursor(d, XC_hand2);
    }

    // Undoes what run() took, on whichever path it ended. The selection is released only while
    // this window still holds it, so a drag that has since taken it keeps it. XSync makes the
    // server process these requests before the caller closes the connection.
    ~Session()
    {
        if (grabbed)
            XUngrabPointer(d, CurrentTime);
        if (owned != 0 && XGetSelectionOwner(d, selection) == own)
            XSetSelectionOwner(d, selection, None, CurrentTime);
        XFreeCursor(d, cursor);
        XDestroyWindow(d, own);
        XSync(d, False);
    }

    // Moves through three phases: dragging, then awaitingStatus if the button is released while a
    // position is unanswered, then awaitingFinished once the drop is sent. Every pass checks for
    // cancelling, empties the event queue, checks the deadline and then sleeps in poll. A return
    // before the loop leaves the result at notStarted.
    XdndFileDrag::Outcome run()
    {
        XdndFileDrag::Outcome outcome;
        if (! takeSelection() || ! takePointer())
            return outcome;
        // A release that came before the pointer was ours ended the press: nothing to drag.
        ::Window r = 0, c = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (! XQueryPointer(d, root, &r, &c, &x, &y, &wx, &wy, &mask) || (mask & Button1Mask) == 0)
            return outcome;
        // A pointer at rest sends no motion event, so the window already under it is entered here.
        // The selection's timestamp stands in for an event time.
        moveTo(x, y, owned);

        enum class Phase { dragging, awaitingStatus, awaitingFinished } phase = Phase::dragging;
        long long deadline = 0;
        for (;;)
        {
            if (cancelled.load(std::memory_order_acquire))
            {
                leave();
                outcome.result = XdndFileDrag::Result::cancelled;
                return outcome;
            }
            // The queue must be empty before poll: events Xlib has already read no longer make the
            // socket readable, and the thread could sleep while they wait.
            while (XPending(d) > 0)
            {
                XEvent e;
                XNextEvent(d, &e);
                switch (e.type)
                {
                    case MotionNotify:
                        if (phase == Phase::dragging)
                        {
                            // Only the newest of the moves queued one after the other.
                            XEvent next;
                            // XPending guards XPeekEvent, which would block on an empty queue.
                            // Stopping at the first event of another type keeps the order: with
                            // three moves, a release and a move queued, the third move is handled,
                            // then the release.
                            while (XPending(d) > 0 && (XPeekEvent(d, &next), next.type == MotionNotify))
                                XNextEvent(d, &e);
                            moveTo(e.xmotion.x_root, e.xmotion.y_root, e.xmotion.time);
                        }
                        break;
                    case ButtonRelease:
                        if (phase != Phase::dragging || e.xbutton.button != Button1)
                            break;
                        // Flushed at once so the pointer is free while the target deals with the
                        // drop, which may take long. Clearing grabbed keeps the destructor from
                        // ungrabbing again.
                        XUngrabPointer(d, e.xbutton.time);
                        XFlush(d);
                        grabbed = false;
                        outcome.rootX = e.xbutton.x_root;
                        outcome.rootY = e.xbutton.y_root;
                        outcome.releaseTime = e.xbutton.time;
                        releaseTime = e.xbutton.time;
                        // Recorded before drop(), which sets target to 0 when it has to leave.
                        outcome.target = target;
                        // With an answer outstanding, accepted still holds the reply to an earlier
                        // position, or false for a target that has not replied yet, so the
                        // decision waits for the status.
                        if (waitingStatus && target != 0)
                        {
                            phase = Phase::awaitingStatus;
                            deadline = nowMs() + waits.status;
                        }
                        else if (drop())
                        {
                            phase = Phase::awaitingFinished;
                            deadline = nowMs() + waits.finished;
                        }
                        else
                        {
                            outcome.result = XdndFileDrag::Result::refused;
                            return outcome;
                        }
                        break;
                    case ClientMessage:
                        // A late status from a window the pointer has left names another window
                        // and is ignored; otherwise it would pass for the current target's
                        // consent.
                        if (e.xclient.message_type == statusType && static_cast<::Window>(e.xclient.data.l[0]) == target)
                        {
                            accepted = (e.xclient.data.l[1] & 1) != 0;
                            waitingStatus = false;
                            // Sends the newest position held back by moveTo(). If A was sent and B
                            // and C followed before the answer, C goes out now and B is skipped.
                            if (phase == Phase::dragging && pending)
                            {
                                pending = false;
                                position(pendingX, pendingY, pendingTime);
                            }
                            else if (phase == Phase::awaitingStatus)
                            {
                                if (! drop())
                                {
                                    outcome.target = target;
                                    outcome.result = XdndFileDrag::Result::refused;
                                    return outcome;
                                }
                                phase = Phase::awaitingFinished;
                                deadline = nowMs() + waits.finished;
                            }
                        }
                        else if (e.xclient.message_type == finishedType && phase == Phase::awaitingFinished
                                 && static_cast<::Window>(e.xclient.data.l[0]) == target)
                        {
                            outcome.target = target;
                            // Before version 5 the finished message has no success bit, so its
                            // arrival counts as taken; from 5 on, bit 0 decides.
                            const bool took = version < 5 || (e.xclient.data.l[1] & 1) != 0;
                            outcome.result = took ? XdndFileDrag::Result::dropped : XdndFileDrag::Result::refused;
                            target = 0;
                            return outcome;
                        }
                        break;
                    case SelectionRequest:
                        // Served in every phase, since some targets ask while the pointer is over
                        // them and others after the drop.
                        serve(e.xselectionrequest);
                        break;
                    case SelectionClear:
                        if (e.xselectionclear.selection == selection)
                        {
                            // Another drag took the selection: this one is over.
                            owned = 0;
                            leave();
                            outcome.result = XdndFileDrag::Result::cancelled;
                            return outcome;
                        }
                        break;
                    default:
                        break;
                }
            }
            // While dragging there is no deadline, so poll sleeps until an X event or a wake byte
            // arrives.
            int timeout = -1;
            if (phase != Phase::dragging)
            {
                const long long left = deadline - nowMs();
                if (left <= 0)
                {
                    // Saved before leave() clears it. A leave is sent only if no drop went out;
                    // after a drop the wait simply ends.
                    outcome.target = target;
                    if (phase == Phase::awaitingStatus)
                        leave();
                    target = 0;
                    outcome.result = XdndFileDrag::Result::noAnswer;
                    return outcome;
                }
                // The cap keeps the value well within an int and has the loop look at the deadline
                // at least once a second: with 2500 ms left it sleeps up to 1000, 1000 and then
                // about 500.
                timeout = static_cast<int>(std::min<long long>(left, 1000));
            }
            pollfd fds[2] = { { ConnectionNumber(d), POLLIN, 0 }, { wake, POLLIN, 0 } };
            ::poll(fds, 2, timeout);
            if ((fds[1].revents & POLLIN) != 0)
            {
                char drain[16];
                // The read end is non-blocking, so this stops once the pipe is empty. Bytes left
                // behind would make every later poll return immediately.
                while (::read(wake, drain, sizeof drain) > 0) {}
            }
        }
    }

private:
    /** Owns XdndSelection, with a time from the server (a change of our own window's property). */
    bool takeSelection()
    {
        // Appending nothing leaves the property as it is but still raises a PropertyNotify, which
        // carries the server's time. XdndSelection is then claimed with that real timestamp
        // instead of CurrentTime.
        XChangeProperty(d, own, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(d);
        const long long until = nowMs() + 10000;
        XEvent e;
        while (nowMs() < until)
        {
            // The constructor's change of the type list raises a PropertyNotify on this window
            // too, hence the check of the atom.
            if (XCheckTypedWindowEvent(d, own, PropertyNotify, &e) && e.xproperty.atom == stamp)
            {
                owned = e.xproperty.time;
                break;
            }
            pollfd p { ConnectionNumber(d), POLLIN, 0 };
            ::poll(&p, 1, 50);
        }
        if (owned == 0)
            return false;
        XSetSelectionOwner(d, selection, own, owned);
        // The server silently ignores a claim older than the selection's last change, so ownership
        // is read back.
        return XGetSelectionOwner(d, selection) == own;
    }

    /** The pointer, grabbed on the root window once the connection that had it let it go. */
    bool takePointer()
    {
        // Retries about every 5 ms, since the grab fails while another client holds the pointer.
        // The first attempt is made even with a wait of 0. The cancel flag is read here directly
        // because this loop does not poll the wake pipe.
        const long long until = nowMs() + waits.pointerGrab;
        for (;;)
        {
            const int r = XGrabPointer(d, root, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                                       GrabModeAsync, None, cursor, CurrentTime);
            if (r == GrabSuccess)
                return grabbed = true;
            if (nowMs() >= until || cancelled.load(std::memory_order_acquire))
                return false;
            ::usleep(5000);
        }
    }

    /** The XDND version the window speaks (0 for none). */
    int versionOf(::Window w)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        int version = 0;
        // Xlib returns format 32 items as longs, so the value is read as an unsigned long. A
        // missing property, another type or an empty one leaves the version at 0.
        if (XGetWindowProperty(d, w, aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) == Success
            && type == XA_ATOM && format == 32 && count == 1 && data != nullptr)
            version = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr)
            XFree(data);
        return version;
    }

    /** The window w names as its proxy (XdndProxy), when that window names itself so too. */
    ::Window proxyOf(::Window w)
    {
        const auto read = [this](::Window from) -> ::Window {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            ::Window found = 0;
            if (XGetWindowProperty(d, from, proxy, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success
                && type == XA_WINDOW && format == 32 && count == 1 && data != nullptr)
                found = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
            if (data != nullptr)
                XFree(data);
            return found;
        };
        // Reading the property a second time, on the proxy itself, rejects a stale one: if w names
        // p but p does not name p, the result is 0 and w is judged on its own.
        const ::Window p = read(w);
        return p != 0 && read(p) == p ? p : 0;
    }

    /** The window under (x, y) that takes drops: the first, from the root down, that speaks
        XDND (version 3 or later) or names a proxy. The caller's own window is no target. */
    ::Window targetAt(int x, int y, ::Window& sendTo, int& speaks)
    {
        ::Window at = root;
        // Each step asks which child of the current window holds the point, which leads through
        // window manager frames to the client window. The bound ends the walk even if the tree
        // changes meanwhile.
        for (int depth = 0; depth < 64; ++depth)
        {
            int cx = 0, cy = 0;
            ::Window child = 0;
            if (! XTranslateCoordinates(d, root, at, x, y, &cx, &cy, &child) || child == None)
                return 0;
            at = child;
            // Returning here, rather than going on down, also rules out everything inside the
            // excluded window.
            if (at == excluded || at == own)
                return 0;
            // The proxy is tried before the window's own version. The window remains the target,
            // while the messages go to the proxy and follow the proxy's version.
            if (const ::Window p = proxyOf(at); p != 0 && versionOf(p) >= 3)
            {
                sendTo = p;
                speaks = versionOf(p);
                return at;
            }
            if (const int v = versionOf(at); v >= 3)
            {
                sendTo = at;
                speaks = v;
                return at;
            }
        }
        return 0;
    }

    // The message names target in its window field but is delivered to targetSendTo; the two
    // differ when a proxy is used. The first data item is our own window, which tells the target
    // whom to answer. Both fields must be set before calling.
    void send(Atom type, long l1, long l2, long l3, long l4)
    {
        XEvent e {};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(own);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(d, targetSendTo, False, NoEventMask, &e);
        XFlush(d);
    }

    // Compares the window under the pointer with the current target. On a change it leaves the old
    // one, enters the new one and then sends the position; over the same window it sends just the
    // position, or stores it while an answer is due.
    void moveTo(int x, int y, unsigned long time)
    {
        ::Window sendTo = 0;
        int speaks = 0;
        const ::Window under = targetAt(x, y, sendTo, speaks);
        if (under != target)
        {
            // Must come before the assignments below, since leave() addresses the old target
            // through the same fields.
            leave();
            target = under;
            targetSendTo = sendTo;
            accepted = waitingStatus = pending = false;
            if (target == 0)
                return;
            version = std::min(speaks, highestVersion);
            // The version sits in the top byte, so 5 becomes 0x05000000. The low bit stays 0
            // because the three types fit in the message itself.
            send(enterType, static_cast<long>(version) << 24, static_cast<long>(uriList), static_cast<long>(textPlain),
                 static_cast<long>(utf8Text));
        }
        if (target == 0)
            return;
        if (waitingStatus)
        {
            pending = true;
            pendingX = x;
            pendingY = y;
            pendingTime = time;
            return;
        }
        position(x, y, time);
    }

    void position(int x, int y, unsigned long time)
    {
        // Both coordinates share one item: x = 300, y = 200 gives 0x012C00C8. The mask stops a
        // negative y from overwriting the half that holds x.
        send(positionType, 0, (static_cast<long>(x) << 16) | (y & 0xFFFF), static_cast<long>(time), static_cast<long>(actionCopy));
        waitingStatus = true;
    }

    // Harmless to call twice, as target is 0 after the first time. The answer flags stay as they
    // are; moveTo() resets them for the next target.
    void leave()
    {
        if (target == 0)
            return;
        send(leaveType, 0, 0, 0, 0);
        target = 0;
    }

    /** Drops on the target when it said it takes the files; leaves it otherwise. */
    bool drop()
    {
        if (target == 0)
            return false;
        if (! accepted)
        {
            leave();
            return false;
        }
        // Carries the release time, so releaseTime must be set first. target stays set, because
        // run() matches the finished message against it.
        send(dropType, 0, static_cast<long>(releaseTime), 0, 0);
        return true;
    }

    /** Answers a request for the drag's data at once. */
    void serve(const XSelectionRequestEvent& request)
    {
        // The reply starts as a refusal, with property None, and becomes a success only after data
        // has been stored on the requestor's window. It is sent either way, so a requestor is not
        // left waiting for an unsupported type.
        XSelectionEvent reply {};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Older clients may leave the property unset; by convention the target's name then serves
        // as the property.
        const Atom property = request.property != None ? request.property : request.target;
        if (request.selection == selection && owned != 0)
        {
            if (request.target == targets)
            {
                const Atom offered[] = { targets, timestamp, uriList, textPlain, utf8Text };
                XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 5);
                reply.property = property;
            }
            else if (request.target == timestamp)
            {
                // Has to be a long: Xlib reads format 32 data in longs, even where those are 64
                // bits wide.
                const long when = static_cast<long>(owned);
                XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&when), 1);
                reply.property = property;
            }
            else if (request.target == uriList || request.target == textPlain || request.target == utf8Text)
            {
                // All three types get the same bytes, so a target asking for plain text receives
                // the URI list as well.
                XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
                reply.property = property;
            }
        }
        XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d);
    }

    Display* d;
    ::Window root;
    std::string text;
    unsigned long excluded;
    XdndFileDrag::Waits waits;
    // Refers to the XdndFileDrag's own flag, which lives long enough because its destructor joins
    // the thread.
    const std::atomic<bool>& cancelled;
    int wake;

    ::Window own = 0;
    Cursor cursor = 0;
    Atom aware = 0, proxy = 0, enterType = 0, positionType = 0, statusType = 0, leaveType = 0, dropType = 0, finishedType = 0;
    Atom selection = 0, typeList = 0, actionCopy = 0, uriList = 0, textPlain = 0, utf8Text = 0, targets = 0, timestamp = 0, stamp = 0;
    // owned doubles as a flag: the server time at which the selection was taken, or 0 while it is
    // not held, in which case serve() refuses.
    Time owned = 0, releaseTime = CurrentTime;
    bool grabbed = false;

    ::Window target = 0, targetSendTo = 0;
    int version = 0;
    // These describe the current target alone. At most one position is unanswered at a time;
    // pending means a newer one is stored in the fields below.
    bool accepted = false, waitingStatus = false, pending = false;
    int pendingX = 0, pendingY = 0;
    unsigned long pendingTime = 0;
};

// Takes an unsigned char so that bytes above 127 fail every range and get escaped. The slash
// passes, which keeps path separators intact.
bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
           || c == '~' || c == '/';
}
} // namespace

XdndFileDrag::XdndFileDrag(std::string display, std::vector<std::string> paths, unsigned long excludedWindow,
                           std::function<void(const Outcome&)> onFinished, Waits w)
    : displayName(std::move(display)), files(std::move(paths)), excluded(excludedWindow), finished(std::move(onFinished)), waits(w)
{
    // Non-blocking at both ends, so neither cancel() nor the draining loop can hang. If the pipe
    // cannot be made, run() skips the drag and reports notStarted.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        wake[0] = wake[1] = -1;
    // Started last, since the new thread reads the pipe and the other members straight away.
    thread = std::thread([this] { run(); });
}

// The pipe is closed after the join because the thread polls it until it ends. Must not run on the
// drag's own thread, for example inside the finished callback, as a thread cannot join itself.
XdndFileDrag::~XdndFileDrag()
{
    cancel();
    if (thread.joinable())
        thread.join();
    for (const int fd : wake)
        if (fd >= 0)
            ::close(fd);
}

void XdndFileDrag::cancel()
{
    // Stored before the byte is written, so a loop woken by the byte finds the flag set. A failed
    // write on a full pipe does no harm: the pipe is then readable anyway.
    cancelled.store(true, std::memory_order_release);
    if (wake[1] >= 0)
    {
        const char one = 1;
        [[maybe_unused]] const auto n = ::write(wake[1], &one, 1);
    }
}

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes %C3%A9. Paths need their leading slash;
// without it the first part would be read as a host name.
std::string XdndFileDrag::uriList(const std::vector<std::string>& paths)
{
    static const char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const auto& path : paths)
    {
        out += "file://";
        for (const char ch : path)
        {
            const auto c = static_cast<unsigned char>(ch);
            if (unreserved(c))
                out += static_cast<char>(c);
            else
            {
                out += '%';
                // The high four bits pick the first digit, the low four the second: 0x20 gives
                // "20".
                out += hexDigits[c >> 4];
                out += hexDigits[c & 15];
            }
        }
        out += "\r\n";
    }
    return out;
}

void XdndFileDrag::run()
{
    Outcome outcome;
    if (wake[0] >= 0 && ! files.empty())
        if (Display* d = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()))
        {
            {
                // The inner scope destroys the session before XCloseDisplay, because its
                // destructor still uses the connection.
                Session session(d, uriList(files), excluded, waits, cancelled, wake[0]);
                outcome = session.run();
            }
            XCloseDisplay(d);
        }
    // Called even when no drag could start, with the default outcome. done is set afterwards, so
    // running() is still true inside the callback.
    if (finished)
        finished(outcome);
    done.store(true, std::memory_order_release);
}
