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
    std::string failedStep; // "spawn" (preparing the start) or "exec" when started is false
};

/** Starts a program as a child that lives on its own, the way a desktop launches an
    application: the argument vector as given (no shell; argv[0] is the executable path),
    a new session, /dev/null as its standard streams, the root folder as its working
    folder, default signal handling with nothing blocked, and no other descriptor of ours.

    The child is started with posix_spawn, never with fork: a host process of gigabytes
    is not copied page table and all, and no atfork handler runs (one may take a lock
    another host thread holds). posix_spawn returns once the exec has happened, so an
    exec failure comes back here at once and its child is already collected; nothing
    waits for the program itself. A started child must be reaped by the caller
    (ChildReaper, or BackgroundReaper for one that nobody polls). Safe from any thread. */
DetachedLaunch startDetached(const std::string& executable, const std::vector<std::string>& arguments);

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
