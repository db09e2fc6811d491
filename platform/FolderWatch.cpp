#include "FolderWatch.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace qvplatform
{
namespace
{
// Whatever can change what a listing of the folder shows: entries appearing, going or
// renamed, contents written, times and modes touched, and the folder itself going.
constexpr uint32_t folderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE
                                | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

// An ancestor only matters when the next folder on the way appears, or when it goes itself.
constexpr uint32_t ancestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
} // namespace

FolderWatch::FolderWatch()
    : notifyFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

FolderWatch::~FolderWatch()
{
    if (notifyFd >= 0)
        ::close(notifyFd);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

bool FolderWatch::watch(const std::string& folder)
{
    const auto path = withoutTrailingSlashes(folder);
    int newId = -1;
    bool atFolder = false;
    std::string awaited;
    // The next folder on the way can appear between a failed watch of it and the watch of
    // its parent, and its parent then never reports it: look again after every ancestor's
    // watch (a few times; a folder that keeps coming and going is left to the safety net).
    for (int attempt = 0; attempt < 8 && notifyFd >= 0 && ! path.empty() && path.front() == '/'; ++attempt)
    {
        std::string candidate = path;
        std::string next;
        newId = -1;
        awaited.clear();
        for (;;)
        {
            newId = ::inotify_add_watch(notifyFd, candidate.c_str(), candidate == path ? folderMask : ancestorMask);
            if (newId >= 0)
            {
                atFolder = candidate == path;
                break;
            }
            if (candidate == "/")
                break;
            next = candidate;
            const auto slash = candidate.find_last_of('/');
            awaited = candidate.substr(slash + 1);
            candidate = slash == 0 ? std::string("/") : candidate.substr(0, slash);
        }
        if (atFolder || newId < 0 || ::access(next.c_str(), F_OK) != 0)
            break;
        if (newId != watchId)
            ::inotify_rm_watch(notifyFd, newId);
    }

    // Watching the same folder again returns the same watch; a new one replaces the old.
    if (watchId >= 0 && watchId != newId)
        ::inotify_rm_watch(notifyFd, watchId);
    watchId = newId;
    watchingFolder = atFolder;
    awaitedName = atFolder ? std::string() : awaited;
    return atFolder;
}

FolderEvents FolderWatch::wait(int timeoutMs)
{
    FolderEvents events;
    pollfd fds[2] {};
    nfds_t count = 0;
    if (wakeFd >= 0)
        fds[count++] = { wakeFd, POLLIN, 0 };
    if (notifyFd >= 0)
        fds[count++] = { notifyFd, POLLIN, 0 };
    if (::poll(count > 0 ? fds : nullptr, count, timeoutMs) <= 0)
        return events;

    for (nfds_t i = 0; i < count; ++i)
    {
        if ((fds[i].revents & POLLIN) == 0)
            continue;
        if (fds[i].fd == wakeFd)
        {
            uint64_t value = 0;
            if (::read(wakeFd, &value, sizeof value) == static_cast<ssize_t>(sizeof value))
                events.woken = true;
        }
        else
        {
            drainNotifications(events);
        }
    }
    return events;
}

void FolderWatch::drainNotifications(FolderEvents& events)
{
    alignas(inotify_event) char buffer[16384];
    for (;;)
    {
        const ssize_t got = ::read(notifyFd, buffer, sizeof buffer);
        if (got <= 0)
            return;  // EAGAIN: all read
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;)
        {
            inotify_event event {};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            const auto nameBytes = static_cast<size_t>(event.len);
            at += static_cast<ssize_t>(sizeof(inotify_event) + nameBytes);
            if (at > got)
                return;

            if ((event.mask & IN_Q_OVERFLOW) != 0)
            {
                events.overflow = true;
                continue;
            }
            if (event.wd != watchId)
                continue;  // left over from a watch replaced since
            if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0)
            {
                events.watchChanged = true;
                continue;
            }
            if (nameBytes == 0)
                continue;
            const std::string entry(name, ::strnlen(name, nameBytes));
            if (watchingFolder)
                events.names.push_back(entry);
            else if (entry == awaitedName)
                events.watchChanged = true;
        }
    }
}

void FolderWatch::wake()
{
    if (wakeFd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
}
} // namespace qvplatform
