#pragma once

// Change notification for one folder through the kernel's inotify, so that a scanner
// can sleep while nothing in the folder changes. A folder that does not exist yet is
// waited for through its nearest existing ancestor. Notification is a hint, never the
// whole truth: the kernel can drop events (the queue overflows), changes made through
// another name of a file (a hard link elsewhere) or by another machine on a network
// file system are not reported, so a caller still lists the folder now and then.

#include <string>
#include <vector>

namespace qvplatform
{
struct FolderEvents
{
    bool woken = false;        // wake() was called
    bool overflow = false;     // the kernel dropped events: anything may have changed
    bool watchChanged = false; // the folder (or the ancestor waited on) was created, removed or moved: watch() again
    std::vector<std::string> names; // entries of the folder created, removed, renamed, written or touched
};

class FolderWatch
{
public:
    FolderWatch();
    ~FolderWatch();

    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    /** Whether notification works at all here (an inotify instance could be made). */
    bool available() const { return notifyFd >= 0 && wakeFd >= 0; }

    /** Watches `folder` (an absolute path), replacing any earlier watch. While the folder
        does not exist, the nearest existing ancestor is watched for the creation of the
        next folder on the way. Returns whether the folder itself is watched. */
    bool watch(const std::string& folder);

    /** Whether the last watch() reached the folder itself. */
    bool watchesFolder() const { return watchingFolder; }

    /** Waits at most `timeoutMs` (negative: without limit) for events or a wake, then
        returns everything pending. Only one thread waits. */
    FolderEvents wait(int timeoutMs);

    /** Ends the current or the next wait at once; any thread may call it. */
    void wake();

private:
    void drainNotifications(FolderEvents& events);

    int notifyFd = -1;
    int wakeFd = -1;
    int watchId = -1;
    bool watchingFolder = false;
    std::string awaitedName; // the next path component below a watched ancestor
};
} // namespace qvplatform
