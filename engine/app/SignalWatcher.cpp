/*
 * Turns SIGINT and SIGTERM into a flag, a wake-up and an optional handler call, all from an
 * ordinary detached thread that waits in sigwait(). No code runs in a signal handler, so locks and
 * std::function may be used.
 */
#include "app/SignalWatcher.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace
{
std::mutex mutex;
std::condition_variable condition;
std::atomic<bool> requested { false };
std::function<void()> quitHandler;
} // namespace

namespace SignalWatcher
{
void install()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads inherit this mask, so install() must run before others start; a thread without it
    // could receive the signal and end the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::thread([set] {
        while (true)
        {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                continue;
            std::function<void()> handler;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Set under the mutex, so that a waiter between its test and its sleep cannot miss
                // the notification.
                requested = true;
                handler = quitHandler;
            }
            condition.notify_all();
            if (handler)
                handler();
        }
    }).detach();
}

void setQuitHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    quitHandler = std::move(handler);
}

bool terminationRequested()
{
    return requested.load();
}

void waitForTermination(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Returns at once if termination was already requested, and sleeps on after a spurious
    // wake-up.
    condition.wait_for(lock, timeout, [] { return requested.load(); });
}
} // namespace SignalWatcher
