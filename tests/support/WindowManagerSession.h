#pragma once

#include <string>
#include <sys/types.h>

namespace qvtest
{
/** A window manager on the test's X server (the one in DISPLAY): openbox with its
    distribution's configuration, framing and focusing windows as on a desktop (a click in
    a window focuses it and raises it). The constructor waits until it manages the screen;
    the destructor stops it, and it ends when this process dies. */
class WindowManagerSession
{
public:
    WindowManagerSession();
    ~WindowManagerSession();

    WindowManagerSession(const WindowManagerSession&) = delete;
    WindowManagerSession& operator=(const WindowManagerSession&) = delete;

    bool isRunning() const { return pid > 0; }
    /** Why it is not running, when it is not. */
    const std::string& error() const { return errorText; }

private:
    pid_t pid = -1;
    std::string errorText;
};
} // namespace qvtest
