// A drag of files by the X drag-and-drop protocol on its own connection and thread, against
// target windows of the test's own on a private X server, moved over by XTEST's pointer:
// a target that asks for the data as the drag enters and waits for it reading only its own
// connection (as Qt does) gets it while the thread that started the drag does nothing for
// it; one that asks on drop (as GTK does) too; a target that refuses is left, nothing is
// dropped on the window the drag came from, and every drag gives its selection up.

#include "TestRun.h"
#include "XdndFileDrag.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, Status) would rename gtest's own names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <poll.h>
#include <string>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

/** The user's pointer, through XTEST. */
class Hand
{
public:
    // Opens the display named by DISPLAY. The other methods use the connection without a check, so
    // a Hand needs a running server, which main makes sure of before any test runs.
    Hand() : d(XOpenDisplay(nullptr)) {}
    ~Hand()
    {
        if (d != nullptr)
        {
            // A test that ends early on an ASSERT may leave the button down, and the next test
            // shares this server. Releasing a button that is already up does no harm.
            XTestFakeButtonEvent(d, 1, False, CurrentTime);
            XCloseDisplay(d);
        }
    }
    void move(int x, int y)
    {
        // Screen -1 stands for the screen the pointer is on. The XSync waits until the server has
        // handled the motion, so whatever the test does next comes after it.
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XSync(d, False);
    }
    void press()
    {
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XSync(d, False);
    }
    void release()
    {
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
    }
    /** Whether some client holds the pointer (a grab of our own is refused). */
    bool pointerTaken()
    {
        // Tries a grab of its own and undoes it at once if it succeeds. Only AlreadyGrabbed counts
        // as taken; other refusals, such as a frozen pointer, give false.
        const int r = XGrabPointer(d, DefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
        if (r == GrabSuccess)
        {
            XUngrabPointer(d, CurrentTime);
            XSync(d, False);
            return false;
        }
        return r == AlreadyGrabbed;
    }
    ::Window selectionOwner()
    {
        return XGetSelectionOwner(d, XInternAtom(d, "XdndSelection", False));
    }

    Display* d;
};

/** A top-level window that takes drops as a toolkit does, on a connection of its own read
    only by the thread that pumps it. */
class Target
{
public:
    // Says when the data is first asked for. XdndDrop fetches it in both modes, so an onEnter
    // target asks twice in a drag that ends in a drop.
    enum class Asks { onEnter, onDrop };

    Target(int x, int y, int w, int h, bool accepts, Asks asks) : accepts(accepts), asks(asks)
    {
        d = XOpenDisplay(nullptr);
        XSetWindowAttributes a {};
        // Keeps any window manager from moving or framing the window, so it lies exactly at x, y
        // and the centre computed below holds in root coordinates.
        a.override_redirect = True;
        a.background_pixel = 0x304050;
        a.event_mask = PropertyChangeMask;
        window = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                               CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so
        // the version must not be a narrower type.
        const long version = 5;
        XChangeProperty(d, window, atom("XdndAware"), XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&version), 1);
        XMapRaised(d, window);
        XSync(d, False);
        centreX = x + w / 2;
        centreY = y + h / 2;
    }
    ~Target()
    {
        XDestroyWindow(d, window);
        XCloseDisplay(d);
    }

    Atom atom(const char* name) { return XInternAtom(d, name, False); }

    /** Handles what comes to the window until done() or ms passed. */
    bool pumpUntil(const std::function<bool()>& done, int ms)
    {
        // done() is tested before the clock and before any event is read, so a condition that
        // already holds returns true at once. The limit is checked only between events, and a
        // fetch inside one can add up to 5 s. Tests that just want time to pass give a condition
        // that is always false and ignore the result.
        const auto start = Clock::now();
        while (! done())
        {
            if (msSince(start) > ms)
                return false;
            // XPending also counts events Xlib has already read into its queue, which poll on the
            // socket would not show. Polling only when it is 0 keeps such events from waiting.
            if (XPending(d) == 0)
            {
                pollfd p { ConnectionNumber(d), POLLIN, 0 };
                ::poll(&p, 1, 20);
                continue;
            }
            XEvent e;
            XNextEvent(d, &e);
            // Property changes arrive too, since the window selects them, and are dropped here.
            // Client messages and SelectionNotify need no event mask.
            if (e.type != ClientMessage)
                continue;
            const auto type = e.xclient.message_type;
            const auto source = static_cast<::Window>(e.xclient.data.l[0]);
            if (type == atom("XdndEnter"))
            {
                ++enters;
                // The protocol version is in the top byte: 0x05000000 >> 24 gives 5.
                enterVersion = static_cast<int>((e.xclient.data.l[1] >> 24) & 0xFF);
                // The message itself has room for three types. A longer offer is announced in the
                // source's XdndTypeList property, which is not read here.
                offersUriList = static_cast<Atom>(e.xclient.data.l[2]) == atom("text/uri-list")
                                || static_cast<Atom>(e.xclient.data.l[3]) == atom("text/uri-list")
                                || static_cast<Atom>(e.xclient.data.l[4]) == atom("text/uri-list");
                if (asks == Asks::onEnter)
                {
                    // As Qt does: asks at once and waits up to 5 s on this thread.
                    const auto asked = Clock::now();
                    // XdndEnter carries no timestamp, hence CurrentTime. This thread handles no
                    // other message until the fetch returns, so the data can only arrive if the
                    // drag answers without its help.
                    dataOnEnter = fetch(CurrentTime, 5000);
                    enterWaitMs = msSince(asked);
                }
            }
            else if (type == atom("XdndPosition"))
            {
                ++positions;
                // Root coordinates come packed in one value, x in the upper 16 bits and y in the
                // lower: 800, 450 arrives as (800 << 16) | 450.
                lastX = static_cast<int>((e.xclient.data.l[2] >> 16) & 0xFFFF);
                lastY = static_cast<int>(e.xclient.data.l[2] & 0xFFFF);
                // Bit 0 of the first value says whether a drop would be taken. The two zeros are
                // an empty rectangle, which asks the source to go on sending positions for every
                // move.
                reply(source, "XdndStatus", static_cast<::Window>(window), accepts ? 1 : 0, 0, 0,
                      accepts ? static_cast<long>(atom("XdndActionCopy")) : 0);
            }
            else if (type == atom("XdndLeave"))
                ++leaves;
            else if (type == atom("XdndDrop"))
            {
                ++drops;
                // The drop's own timestamp goes into the request, so it is answered by the owner
                // the selection had at that time. XdndFinished has to follow the fetch, because it
                // tells the source that the data is no longer needed.
                dataOnDrop = fetch(static_cast<Time>(e.xclient.data.l[2]), 5000);
                reply(source, "XdndFinished", static_cast<::Window>(window), dataOnDrop.empty() ? 0 : 1,
                      static_cast<long>(atom("XdndActionCopy")), 0, 0);
            }
        }
        return true;
    }

    int centreX = 0, centreY = 0;
    ::Window window = 0;
    int enters = 0, positions = 0, leaves = 0, drops = 0;
    int enterVersion = 0;
    bool offersUriList = false;
    // Unpacked coordinates are 0 to 65535, so -1 means that no position has come yet.
    int lastX = -1, lastY = -1;
    std::string dataOnEnter, dataOnDrop;
    // Stays -1 when the target never asked on entering.
    long long enterWaitMs = -1;

private:
    /** The drag's text/uri-list, read off this connection alone ("" when none came in ms). */
    std::string fetch(Time time, int ms)
    {
        // The selection's owner writes its answer into this property of our window and then sends
        // SelectionNotify.
        const Atom property = atom("QV_DROP_DATA");
        XConvertSelection(d, atom("XdndSelection"), atom("text/uri-list"), property, window, time);
        XFlush(d);
        const auto start = Clock::now();
        XEvent e;
        while (msSince(start) < ms)
        {
            // Takes only SelectionNotify out of the queue. Drag messages that arrive meanwhile
            // stay there in order for pumpUntil.
            if (XCheckTypedWindowEvent(d, window, SelectionNotify, &e))
            {
                // The owner refused the conversion.
                if (e.xselection.property == None)
                    return {};
                Atom type = None;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                std::string text;
                // The length counts 32-bit units, so up to 262144 bytes are read. True deletes the
                // property once it is read to the end, leaving none behind for the next fetch.
                // Only format 8 is taken as text; an INCR announcement, which has format 32, gives
                // "".
                if (XGetWindowProperty(d, window, property, 0, 65536, True, AnyPropertyType, &type, &format, &count, &after, &data) == Success
                    && data != nullptr && format == 8)
                    text.assign(reinterpret_cast<const char*>(data), count);
                if (data != nullptr)
                    XFree(data);
                return text;
            }
            pollfd p { ConnectionNumber(d), POLLIN, 0 };
            ::poll(&p, 1, 20);
        }
        return {};
    }

    void reply(::Window to, const char* type, ::Window from, long l1, long l2, long l3, long l4)
    {
        XEvent e {};
        e.xclient.type = ClientMessage;
        e.xclient.window = to;
        e.xclient.message_type = atom(type);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(from);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        // With an empty event mask the server sends the event to the client that created the
        // window, whatever that client has selected.
        XSendEvent(d, to, False, NoEventMask, &e);
        XFlush(d);
    }

    bool accepts;
    Asks asks;
    Display* d = nullptr;
};

// The space and the '#' both need escaping in a URI, as %20 and %23, while the slashes stay.
const std::vector<std::string> kFiles { "/tmp/Quorvin takes/Vocal #1.wav" };
constexpr const char* kUriList = "file:///tmp/Quorvin%20takes/Vocal%20%231.wav\r\n";

/** A drag started with the button held at (x, y), and its outcome once it ends. */
struct Drag
{
    Drag(Hand& hand, int x, int y, unsigned long excluded = 0, XdndFileDrag::Waits waits = {})
    {
        hand.move(x, y);
        // The button has to be down before the drag is made, since a drag without one ends as
        // notStarted.
        hand.press();
        drag = std::make_unique<XdndFileDrag>(std::string(), kFiles, excluded,
                                              [this](const XdndFileDrag::Outcome& o) { ended.set_value(o); }, waits);
        // A constructor cannot use ASSERT, so the result is kept for the test to check. Both the
        // pointer and the selection must be taken: moving earlier could pass the target before the
        // drag follows the pointer.
        ready = waitFor([&] { return hand.pointerTaken() && hand.selectionOwner() != None; }, 10000);
    }

    static bool waitFor(const std::function<bool()>& done, int ms)
    {
        // Sleeps between looks and handles no target's events, so it suits only conditions that
        // need no answer from a Target.
        const auto start = Clock::now();
        while (! done())
        {
            if (msSince(start) > ms)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    bool outcome(XdndFileDrag::Outcome& out, int ms = 30000)
    {
        if (future.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready)
            return false;
        // get() empties the future, so an outcome can be fetched only once per drag.
        out = future.get();
        return true;
    }

    // The order of these members matters. The future is initialised from the promise, and the
    // drag, declared after both, is destroyed before them, so the promise its callback fills
    // outlives it.
    std::promise<XdndFileDrag::Outcome> ended;
    std::future<XdndFileDrag::Outcome> future = ended.get_future();
    std::unique_ptr<XdndFileDrag> drag;
    bool ready = false;
};

/** Moves the pointer from (x0, y0) to (x1, y1) in steps, the target handling what comes. */
void moveOver(Hand& hand, Target& target, int x0, int y0, int x1, int y1)
{
    // Starts at 1 because the pointer is already at the first point, and ends exactly on the last:
    // from x 100 to 800 the stops are 170, 240 and so on to 800. Multiplying before dividing keeps
    // the integer rounding from adding up.
    for (int i = 1; i <= 10; ++i)
    {
        hand.move(x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10);
        // The condition never holds, so this answers the drag's messages for about 30 ms at each
        // stop.
        target.pumpUntil([] { return false; }, 30);
    }
}

void expectSelectionGivenUp(Hand& hand)
{
    // Polled, so it makes no difference whether the drag lets go of the selection before or after
    // it reports its outcome.
    EXPECT_TRUE(Drag::waitFor([&] { return hand.selectionOwner() == None; }, 10000)) << "the drag kept XdndSelection";
}
} // namespace

TEST(XdndFileDrag, GivesTheDataToATargetThatWaitsForItAsTheDragEnters)
{
    Hand hand;
    // The window covers x 600 to 1000 and y 300 to 600, so a drag that starts at 100, 100 begins
    // outside and has to enter it.
    Target target(600, 300, 400, 300, true, Target::Asks::onEnter);
    Drag drag(hand, 100, 100);
    ASSERT_TRUE(drag.ready) << "the drag never took the pointer and the selection";
    moveOver(hand, target, 100, 100, target.centreX, target.centreY);
    ASSERT_TRUE(target.pumpUntil([&] { return target.enters > 0 && target.positions > 0; }, 10000));
    EXPECT_EQ(5, target.enterVersion);
    EXPECT_TRUE(target.offersUriList);
    EXPECT_EQ(kUriList, target.dataOnEnter) << "the target waited " << target.enterWaitMs << " ms for the data as the drag entered";

    hand.release();
    ASSERT_TRUE(target.pumpUntil([&] { return target.drops > 0; }, 10000)) << "nothing was dropped";
    EXPECT_EQ(kUriList, target.dataOnDrop);
    XdndFileDrag::Outcome out;
    ASSERT_TRUE(drag.outcome(out));
    EXPECT_EQ(XdndFileDrag::Result::dropped, out.result);
    EXPECT_EQ(target.window, out.target);
    // The pointer has not moved since moveOver ended, so the drop point must be the window's
    // centre, 800, 450, both in the outcome and in the last position the target got.
    EXPECT_EQ(target.centreX, out.rootX);
    EXPECT_EQ(target.centreY, out.rootY);
    EXPECT_EQ(target.centreX, target.lastX);
    EXPECT_EQ(target.centreY, target.lastY);
    // A drop ends the visit by itself; the target must not get a leave as well.
    EXPECT_EQ(0, target.leaves);
    expectSelectionGivenUp(hand);
    EXPECT_FALSE(hand.pointerTaken()) << "the drag kept the pointer";
}

TEST(XdndFileDrag, GivesTheDataToATargetThatAsksOnDrop)
{
    Hand hand;
    Target target(600, 300, 400, 300, true, Target::Asks::onDrop);
    Drag drag(hand, 100, 100);
    ASSERT_TRUE(drag.ready);
    // Off the centre, at 750, 470, so the root coordinates checked below must follow the pointer
    // and not the window.
    moveOver(hand, target, 100, 100, target.centreX - 50, target.centreY + 20);
    ASSERT_TRUE(target.pumpUntil([&] { return target.positions > 0; }, 10000));
    hand.release();
    ASSERT_TRUE(target.pumpUntil([&] { return target.drops > 0; }, 10000));
    EXPECT_EQ(kUriList, target.dataOnDrop);
    XdndFileDrag::Outcome out;
    ASSERT_TRUE(drag.outcome(out));
    EXPECT_EQ(XdndFileDrag::Result::dropped, out.result);
    EXPECT_EQ(target.centreX - 50, out.rootX);
    expectSelectionGivenUp(hand);
}

TEST(XdndFileDrag, LeavesATargetThatRefusesAndDropsNothing)
{
    Hand hand;
    Target target(600, 300, 400, 300, false, Target::Asks::onDrop);
    Drag drag(hand, 100, 100);
    ASSERT_TRUE(drag.ready);
    moveOver(hand, target, 100, 100, target.centreX, target.centreY);
    ASSERT_TRUE(target.pumpUntil([&] { return target.positions > 0; }, 10000));
    hand.release();
    // After a status that refuses, the release has to reach the target as XdndLeave in place of
    // XdndDrop.
    ASSERT_TRUE(target.pumpUntil([&] { return target.leaves > 0; }, 10000)) << "the refusing target was not left";
    EXPECT_EQ(0, target.drops);
    XdndFileDrag::Outcome out;
    ASSERT_TRUE(drag.outcome(out));
    EXPECT_EQ(XdndFileDrag::Result::refused, out.result);
    expectSelectionGivenUp(hand);
}

TEST(XdndFileDrag, LeavesATargetThePointerLeftAndRefusesARelease_OverNoTarget)
{
    Hand hand;
    Target target(600, 300, 400, 300, true, Target::Asks::onEnter);
    Drag drag(hand, 100, 100);
    ASSERT_TRUE(drag.ready);
    moveOver(hand, target, 100, 100, target.centreX, target.centreY);
    ASSERT_TRUE(target.pumpUntil([&] { return target.positions > 0; }, 10000));
    // The third stop, 620, 585, is still inside the window and the fourth, 560, 630, is outside,
    // so the leave is due on the way and before the button is released.
    moveOver(hand, target, target.centreX, target.centreY, 200, 900);
    ASSERT_TRUE(target.pumpUntil([&] { return target.leaves > 0; }, 10000));
    hand.release();
    XdndFileDrag::Outcome out;
    ASSERT_TRUE(drag.outcome(out));
    EXPECT_EQ(XdndFileDrag::Result::refused, out.result);
    // 0 stands for no window under the release.
    EXPECT_EQ(0UL, out.target);
    // Gives a stray drop 300 ms to arrive; without it the count below could be 0 merely because
    // nothing had been read.
    target.pumpUntil([] { return false; }, 300);
    EXPECT_EQ(0, target.drops);
    expectSelectionGivenUp(hand);
}

TEST(XdndFileDrag, TakesNeverTheWindowItCameFromForATarget)
{
    Hand hand;
    Target own(600, 300, 400, 300, true, Target::Asks::onEnter);
    // The drag starts inside the window at 700, 450 and stays in it, and passing the window as
    // excluded is all that keeps it from becoming the target.
    Drag drag(hand, own.centreX - 100, own.centreY, own.window);
    ASSERT_TRUE(drag.ready);
    moveOver(hand, own, own.centreX - 100, own.centreY, own.centreX, own.centreY);
    hand.release();
    XdndFileDrag::Outcome out;
    ASSERT_TRUE(drag.outcome(out));
    // Reads what may still be queued, so that the zero counts below mean nothing was sent.
    own.pumpUntil([] { return false; }, 300);
    EXPECT_EQ(XdndFileDrag::Result::refused, out.result);
    EXPECT_EQ(0, own.enters);
    EXPECT_EQ(0, own.drops);
    expectSelectionGivenUp(hand);
}

TEST(XdndFileDrag, CancelledLeavesItsTargetAndGivesEverythingUp)
{
    Hand hand;
    Target target(600, 300, 400, 300, true, Target::Asks::onDrop);
    Drag drag(hand, 100, 100);
    ASSERT_TRUE(drag.ready);
    moveOver(hand, target, 100, 100, target.centreX, target.centreY);
    ASSERT_TRUE(target.pumpUntil([&] { return target.positions > 0; }, 10000));
    // The button is still held here, so the leave and the outcome come from cancel() and not from
    // a release.
    drag.drag->cancel();
    ASSERT_TRUE(target.pumpUntil([&] { return target.leaves > 0; }, 10000));
    XdndFileDrag::Outcome out;
    ASSERT_TRUE(drag.outcome(out));
    EXPECT_EQ(XdndFileDrag::Result::cancelled, out.result);
    expectSelectionGivenUp(hand);
    // Checked before the release below, so the pointer must have been given up while the button
    // was still down.
    EXPECT_FALSE(hand.pointerTaken());
    hand.release();
}

TEST(XdndFileDrag, DoesNotStartWithoutAButtonHeld)
{
    Hand hand;
    hand.move(100, 100);
    // Declared before the drag, so the promise is still there when the drag's callback sets it.
    std::promise<XdndFileDrag::Outcome> ended;
    auto future = ended.get_future();
    XdndFileDrag drag(std::string(), kFiles, 0, [&](const XdndFileDrag::Outcome& o) { ended.set_value(o); });
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(XdndFileDrag::Result::notStarted, future.get().result);
    expectSelectionGivenUp(hand);
    EXPECT_FALSE(hand.pointerTaken());
}

TEST(XdndFileDrag, WritesFilesAsAUriList)
{
    EXPECT_EQ("file:///a/b.wav\r\n", XdndFileDrag::uriList({ "/a/b.wav" }));
    EXPECT_EQ(kUriList, XdndFileDrag::uriList(kFiles));
    // A '%' in a name is escaped itself, as %25, and a UTF-8 letter byte by byte, so the two bytes
    // of one character give %C3%A9. The files keep their order, and every line ends in CR LF, the
    // last one too.
    EXPECT_EQ("file:///x%25y/%C3%A9.wav\r\nfile:///c.wav\r\n", XdndFileDrag::uriList({ "/x%y/\xC3\xA9.wav", "/c.wav" }));
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Has to come before any other Xlib call, because the drag's thread and the test's thread use
    // Xlib at the same time.
    XInitThreads();
    // Lives until main returns, so the server is there for every test.
    qvtest::XvfbSession xvfb;
    if (! xvfb.isRunning())
    {
        std::fprintf(stderr, "no X server could be started\n");
        // Without a server the run fails, so it cannot pass for a run in which the tests
        // succeeded.
        return 1;
    }
    return qvtest::runTests();
}
