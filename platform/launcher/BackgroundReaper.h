#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace qvlauncher
{
/** Collects children that nobody polls for (a short-lived starter the file manager
    layer runs from the message thread), so that none is left as a zombie and no caller
    ever waits for one. A thread of its own runs only while it has children to collect,
    looking every few milliseconds without blocking; it is stopped and joined when the
    reaper is destroyed (a child still running then is left to the process's end). */
class BackgroundReaper
{
public:
    /** The one reaper of this process (of this module, in a plug-in). */
    static BackgroundReaper& shared();

    BackgroundReaper() = default;
    ~BackgroundReaper();

    /** Collects pid once it ends; returns at once. */
    void adopt(int pid);

    /** Adopted children not collected yet. */
    size_t pending() const;

    BackgroundReaper(const BackgroundReaper&) = delete;
    BackgroundReaper& operator=(const BackgroundReaper&) = delete;

private:
    void run();

    mutable std::mutex lock;
    std::condition_variable wake;
    std::vector<int> children; // lock
    std::thread worker;
    bool running = false;  // lock: the worker has not finished
    bool stopping = false; // lock
};
} // namespace qvlauncher
