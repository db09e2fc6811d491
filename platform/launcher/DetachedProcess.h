#pragma once

#include <string>
#include <vector>

namespace qvlauncher
{
/** What starting a detached process came to. */
struct DetachedLaunch
{
    bool started = false;   // the program is running (its exec succeeded)
    int pid = -1;           // the child's process id; -1 when there is no child to reap
    int error = 0;          // errno of the step that failed
    std::string failedStep; // "pipe", "fork", "exec" or "timeout" when started is false
};

/** Starts a program as a child that lives on its own, the way a desktop launches an
    application: the argument vector as given (no shell; argv[0] is the executable path),
    a new session, /dev/null as its standard streams, the root folder as its working
    folder, default signal handling, and no other descriptor of ours. An exec failure
    comes back through a close-on-exec pipe; the failed child is reaped here.

    Waits at most timeoutMs for the exec to be confirmed. A started child (and one whose
    exec timed out) must be reaped by the caller (ChildReaper). Safe from any thread of a
    multi-threaded process: between fork and exec only async-signal-safe calls run. */
DetachedLaunch startDetached(const std::string& executable, const std::vector<std::string>& arguments, int timeoutMs);

/** Collects the exit status of the children handed to it once they end, so none is left
    as a zombie. Never blocks. Not thread-safe: one owner calls it. */
class ChildReaper
{
public:
    void adopt(int pid);
    /** Reaps every adopted child that has ended; returns how many. */
    int reapFinished();
    /** Adopted children that have not ended yet. */
    const std::vector<int>& running() const { return children; }

private:
    std::vector<int> children;
};
} // namespace qvlauncher
