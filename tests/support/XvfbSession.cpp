/*
 * Runs Xvfb as a child and learns its display number through a pipe, whose write end the server
 * inherits for -displayfd. The constructor blocks until the number has arrived, then exports
 * DISPLAY, so X clients have to be started after it. A failed start throws nothing; isRunning() is
 * then false.
 */
#include "XvfbSession.h"

#include "StopChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvtest
{
XvfbSession::XvfbSession(const char* screen)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return;

    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::close(fds[0]);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0)
        {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0)
    {
        ::close(fds[0]);
        return;
    }

    // Xvfb writes the display number it chose, then a newline, once it accepts clients.
    std::string number;
    // Our copy of the write end is closed by now, so a server that dies ends the read at once
    // instead of costing the 15 seconds that poll() grants each byte.
    for (;;)
    {
        struct pollfd p = { fds[0], POLLIN, 0 };
        if (::poll(&p, 1, 15000) <= 0)
            break;
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty())
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return;
    }
    // The bytes 9, 9, newline give the number 99 and the display :99.
    display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
}

XvfbSession::~XvfbSession()
{
    stopChild(pid, 2000);
}
} // namespace qvtest
