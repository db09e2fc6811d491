#include "DetachedProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qvlauncher
{
namespace
{
/** The attributes and file actions of a detached start, released however it ends. */
struct SpawnSetup
{
    posix_spawnattr_t attributes {};
    posix_spawn_file_actions_t actions {};
    bool haveAttributes = false;
    bool haveActions = false;

    /** 0 or the errno of the step that failed. */
    int prepare()
    {
        if (int e = ::posix_spawnattr_init(&attributes))
            return e;
        haveAttributes = true;
        if (int e = ::posix_spawn_file_actions_init(&actions))
            return e;
        haveActions = true;

        // A session of its own, no blocked signal, and every signal at its default
        // (ignored ones would survive the exec, and a host may ignore SIGPIPE or SIGCHLD).
        // The set of defaults has every bit set: sigfillset leaves out the two signals the
        // C library keeps for its threads, which posix_spawn would otherwise hand on ignored.
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        std::memset(&all, 0xff, sizeof all);
        if (int e = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK
                                                                 | POSIX_SPAWN_SETSIGDEF))
            return e;
        if (int e = ::posix_spawnattr_setsigmask(&attributes, &none))
            return e;
        if (int e = ::posix_spawnattr_setsigdefault(&attributes, &all))
            return e;

        // /dev/null as the three streams, the root folder, and nothing else of ours: a
        // descriptor the host opened without close-on-exec must not reach the program.
        if (int e = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0))
            return e;
        if (int e = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0))
            return e;
        if (int e = ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0))
            return e;
        if (int e = ::posix_spawn_file_actions_addchdir_np(&actions, "/"))
            return e;
        return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }

    ~SpawnSetup()
    {
        if (haveActions)
            ::posix_spawn_file_actions_destroy(&actions);
        if (haveAttributes)
            ::posix_spawnattr_destroy(&attributes);
    }
};
} // namespace

DetachedLaunch startDetached(const std::string& executable, const std::vector<std::string>& arguments)
{
    DetachedLaunch result;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (const int e = setup.prepare())
    {
        result.error = e;
        result.failedStep = "spawn";
        return result;
    }

    pid_t child = -1;
    if (const int e = ::posix_spawn(&child, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ))
    {
        // The child that could not exec has been collected by posix_spawn already.
        result.error = e;
        result.failedStep = "exec";
        return result;
    }
    result.pid = child;
    result.started = true;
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
