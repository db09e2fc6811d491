/*
 * Collects adopted child processes on a worker thread that starts with the first pid and ends once
 * the list is empty. adopt, pending and the worker share the list and the two flags under one
 * mutex, and a later adopt joins the finished worker before starting another.
 */
#include "BackgroundReaper.h"

#include <cerrno>
#include <chrono>

#include <sys/wait.h>

namespace qvlauncher
{
namespace
{
constexpr auto lookInterval = std::chrono::milliseconds(5);
}

BackgroundReaper& BackgroundReaper::shared()
{
    static BackgroundReaper reaper;
    return reaper;
}

BackgroundReaper::~BackgroundReaper()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (worker.joinable())
        worker.join();
}

void BackgroundReaper::adopt(int pid)
{
    if (pid <= 0)
        return;
    const std::lock_guard<std::mutex> guard(lock);
    children.push_back(pid);
    if (running || stopping)
        return;
    // The last worker has finished (it needs the lock no more): replace it.
    if (worker.joinable())
        worker.join();
    running = true;
    worker = std::thread([this] { run(); });
}

size_t BackgroundReaper::pending() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return children.size();
}

void BackgroundReaper::run()
{
    std::unique_lock<std::mutex> guard(lock);
    while (! stopping)
    {
        for (auto it = children.begin(); it != children.end();)
        {
            int status = 0;
            const pid_t r = ::waitpid(*it, &status, WNOHANG);
            // ECHILD: collected elsewhere already (or SIGCHLD is ignored); gone either way.
            if (r == *it || (r < 0 && errno == ECHILD))
                it = children.erase(it);
            else
                ++it;
        }
        if (children.empty())
            break;
        // The wait releases the mutex, so adopt can add a pid meanwhile; the next look, about 5 ms
        // later, finds it.
        wake.wait_for(guard, lookInterval, [this] { return stopping; });
    }
    // Cleared under the same lock hold that found the list empty, so an adopt that comes after
    // sees false and starts a new worker.
    running = false;
}
} // namespace qvlauncher
