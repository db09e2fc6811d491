#include "DetachedProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvlauncher
{
namespace
{
// Only async-signal-safe calls from here to the exec.
void reportErrno(int fd, int32_t value)
{
    while (::write(fd, &value, sizeof value) < 0 && errno == EINTR)
    {
    }
}

void closeDescriptorsExcept(int keep)
{
    if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) != 0)
        for (int fd = 3; fd < keep; ++fd)
            ::close(fd);
    if (::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) != 0)
    {
        rlimit limit {};
        const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(limit.rlim_cur)
                            : 65536;
        for (int fd = keep + 1; fd < top; ++fd)
            ::close(fd);
    }
}

[[noreturn]] void becomeProgram(int readFd, int reportFd, const char* executable, char* const* argv)
{
    ::close(readFd);
    ::setsid();

    // Signal masks and ignored signals survive exec: the program starts with neither.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &defaults, nullptr);

    // Keep the report pipe clear of the three standard descriptors.
    if (reportFd <= 2)
    {
        const int moved = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
        if (moved >= 0)
            reportFd = moved;
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0)
    {
        for (int fd = 0; fd <= 2; ++fd)
            if (null != fd)
                ::dup2(null, fd);
        if (null > 2)
            ::close(null);
    }
    closeDescriptorsExcept(reportFd);
    if (::chdir("/") != 0)
    {
        // The working folder stays the caller's; nothing depends on it.
    }

    ::execve(executable, argv, environ);
    reportErrno(reportFd, errno);
    ::_exit(127);
}

void reap(int pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}
} // namespace

DetachedLaunch startDetached(const std::string& executable, const std::vector<std::string>& arguments, int timeoutMs)
{
    DetachedLaunch result;

    // Everything the child needs is built before the fork.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int fds[2] = { -1, -1 };
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        result.error = errno;
        result.failedStep = "pipe";
        return result;
    }

    const pid_t child = ::fork();
    if (child < 0)
    {
        result.error = errno;
        result.failedStep = "fork";
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (child == 0)
        becomeProgram(fds[0], fds[1], executable.c_str(), argv.data());

    ::close(fds[1]);
    result.pid = child;

    // The pipe ends without a word when the exec succeeds (close-on-exec), or carries errno.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ended = false;
    int32_t execErrno = 0;
    size_t got = 0;
    while (! ended)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            break;
        pollfd p { fds[0], POLLIN, 0 };
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&execErrno) + got, sizeof execErrno - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ended = true;
        else
            got += static_cast<size_t>(n);
    }
    ::close(fds[0]);

    if (got == sizeof execErrno)
    {
        // The child is ending right after its report: collect it now.
        reap(child);
        result.pid = -1;
        result.error = execErrno;
        result.failedStep = "exec";
    }
    else if (! ended)
    {
        result.failedStep = "timeout";
    }
    result.started = result.failedStep.empty();
    return result;
}

void ChildReaper::adopt(int pid)
{
    if (pid > 0)
        children.push_back(pid);
}

int ChildReaper::reapFinished()
{
    int reaped = 0;
    for (auto it = children.begin(); it != children.end();)
    {
        int status = 0;
        const pid_t r = ::waitpid(*it, &status, WNOHANG);
        // ECHILD: the host reaped it already (or ignores SIGCHLD); either way it is gone.
        if (r == *it || (r < 0 && errno == ECHILD))
        {
            it = children.erase(it);
            ++reaped;
        }
        else
        {
            ++it;
        }
    }
    return reaped;
}
} // namespace qvlauncher
