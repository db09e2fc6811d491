#pragma once

#include <string>
#include <sys/types.h>

namespace qvtest
{
/** A private X server for one test process: Xvfb on a free display number, which it
    picks itself. The constructor sets DISPLAY for this process; the destructor stops
    the server. The server also ends when this process dies. */
class XvfbSession
{
public:
    /** screen as Xvfb's -screen option takes it (width x height x depth). */
    explicit XvfbSession(const char* screen = "1920x1200x24");
    ~XvfbSession();

    XvfbSession(const XvfbSession&) = delete;
    XvfbSession& operator=(const XvfbSession&) = delete;

    bool isRunning() const { return pid > 0 && ! display.empty(); }
    const std::string& displayName() const { return display; }

private:
    pid_t pid = -1;
    std::string display;
};
} // namespace qvtest
