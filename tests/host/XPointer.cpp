/*
 * Drives the X server's pointer and keyboard with simulated XTEST input. Each pointer call and
 * each key press opens its own connection to the default display and closes it on return. Clicking
 * builds on moving, and typing a text builds on pressing single keys. Every simulated event is
 * followed by XSync, so the server has processed it before the next step or the closing of the
 * connection.
 */
#include "XPointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <chrono>
#include <thread>

namespace qvtest
{
namespace
{
struct Connection
{
    Display* display = XOpenDisplay(nullptr);
    ~Connection()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
};

bool moveTo(Display* d, const std::string& windowId, int x, int y)
{
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (! XTestQueryExtension(d, &eventBase, &errorBase, &major, &minor))
        return false;
    // Base 0 lets strtoul accept "0x..." ids as well as decimal ones.
    const auto window = static_cast<Window>(std::strtoul(windowId.c_str(), nullptr, 0));
    int rootX = 0, rootY = 0;
    Window child = 0;
    // XTEST moves the pointer in screen coordinates, so the point is converted from the window's
    // own first.
    if (! XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rootX, &rootY, &child))
        return false;
    XTestFakeMotionEvent(d, DefaultScreen(d), rootX, rootY, CurrentTime);
    XSync(d, False);
    return true;
}
} // namespace

bool movePointerInWindow(const std::string& windowId, int x, int y)
{
    Connection c;
    return c.display != nullptr && moveTo(c.display, windowId, x, y);
}

bool clickInWindow(const std::string& windowId, int x, int y)
{
    Connection c;
    if (c.display == nullptr || ! moveTo(c.display, windowId, x, y))
        return false;
    // A pause between the events, as a hand leaves one: the toolkit sees a press, then a
    // release at the same place.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    XTestFakeButtonEvent(c.display, 1, True, CurrentTime);
    XSync(c.display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    XTestFakeButtonEvent(c.display, 1, False, CurrentTime);
    XSync(c.display, False);
    return true;
}
namespace
{
void key(Display* d, KeySym sym, bool down)
{
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
    XSync(d, False);
}
} // namespace

bool pressKey(const char* keysymName, bool control, bool shift)
{
    Connection c;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (c.display == nullptr || ! XTestQueryExtension(c.display, &eventBase, &errorBase, &major, &minor))
        return false;
    // The key is checked before anything is pressed, so a name that is unknown or has no key on
    // this keyboard returns without leaving Control or Shift held down.
    const KeySym sym = XStringToKeysym(keysymName);
    if (sym == NoSymbol || XKeysymToKeycode(c.display, sym) == 0)
        return false;
    if (control)
        key(c.display, XK_Control_L, true);
    if (shift)
        key(c.display, XK_Shift_L, true);
    key(c.display, sym, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    // Releases run in the reverse order of the presses, so the modifiers are still held when the
    // key itself comes up.
    key(c.display, sym, false);
    if (shift)
        key(c.display, XK_Shift_L, false);
    if (control)
        key(c.display, XK_Control_L, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return true;
}

bool typeText(const std::string& text)
{
    for (const char ch : text)
    {
        // Punctuation has keysym names of its own, while a letter or digit is its own name: "a-1"
        // presses "a", "minus", "1". The first character that fails ends the typing, with the
        // earlier ones already sent.
        const std::string name = ch == '-' ? "minus" : ch == '.' ? "period" : ch == ' ' ? "space" : std::string(1, ch);
        if (! pressKey(name.c_str()))
            return false;
    }
    return true;
}
} // namespace qvtest
