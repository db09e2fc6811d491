/*
 * Starts openbox as a child on the display named by DISPLAY and blocks until it has announced
 * itself on the root window. The constructor opens its own X connection first, as the probe for
 * that, and closes it on each way out. A failed start throws nothing: it leaves pid at -1 and a
 * reason in errorText.
 */
#include "WindowManagerSession.h"

#include "StopChild.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qvtest
{
namespace
{
/** The window manager's check window on the root (EWMH): set once it manages the screen. */
bool managed(Display* d)
{
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // A root without the property still gives Success, with type None and no items, so type and
    // count decide.
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success
                       && type == XA_WINDOW && items == 1;
    if (data != nullptr)
        XFree(data);
    return found;
}
} // namespace

WindowManagerSession::WindowManagerSession()
{
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
    {
        errorText = "no X server";
        return;
    }
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // No death signal comes for a parent that ended before prctl ran; a changed parent id
        // reveals that case.
        if (::getppid() != parent)
            ::_exit(127);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0)
        {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0)
    {
        errorText = "fork failed";
        XCloseDisplay(d);
        return;
    }
    // A generous bound: a loaded machine starts it late, and a wait that ends early only
    // ends once it manages the screen.
    for (int waited = 0; waited < 30000; waited += 20)
    {
        if (managed(d))
        {
            XCloseDisplay(d);
            return;
        }
        // WNOHANG gives 0 while the child runs. A match means it has ended, as after a failed
        // exec, and is already reaped, so pid must not be kept.
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
        {
            pid = -1;
            errorText = "openbox ended at start (is it installed?)";
            XCloseDisplay(d);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(d);
    errorText = "openbox never managed the screen";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

WindowManagerSession::~WindowManagerSession()
{
    stopChild(pid, 5000);
}
} // namespace qvtest
