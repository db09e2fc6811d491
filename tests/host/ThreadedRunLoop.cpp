/*
 * Runs a host's loop on its own thread: each round copies the event registrations under the lock,
 * polls their descriptors, calls the ready handlers, then calls the timers that are due. The
 * register and unregister calls change the shared lists under the same lock. Handlers are called
 * with the lock free, so they can register or unregister from inside a call, and references taken
 * for the round keep them alive meanwhile.
 */
#include "ThreadedRunLoop.h"

#include "Vst3EditorHost.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qvtest
{
using namespace Steinberg;

namespace
{
constexpr int32_t resultOk = 0;
constexpr int32_t resultFalse = 1;
constexpr int32_t noInterface = -1;

uint64_t nowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
} // namespace

// The thread is the last member declared, so the lists, the lock and the flag exist before run()
// reads them.
ThreadedRunLoop::ThreadedRunLoop() : thread([this] { run(); }) {}

ThreadedRunLoop::~ThreadedRunLoop()
{
    // Joined first, so that no round is using the lists; the entries then go without release(),
    // which runs no handler code.
    stop();
    const std::lock_guard<std::mutex> guard(lock);
    events.clear();
    timers.clear();
}

void ThreadedRunLoop::stop()
{
    // The flag is read only between rounds, so the join waits for the current round to end. A
    // handler must not call this: the thread would join itself.
    running = false;
    if (thread.joinable())
        thread.join();
}

int32_t ThreadedRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    if (handler == nullptr)
        return resultFalse;
    handler->addRef();
    const std::lock_guard<std::mutex> guard(lock);
    events.push_back({ handler, fd });
    return resultOk;
}

int32_t ThreadedRunLoop::unregisterEventHandler(Linux::IEventHandler* handler)
{
    // Released only once the lock is free: a last release may destroy the handler, and a call from
    // there back into this loop would block on the non-recursive mutex.
    std::vector<Linux::IEventHandler*> released;
    {
        const std::lock_guard<std::mutex> guard(lock);
        for (auto it = events.begin(); it != events.end();)
            if (it->handler == handler)
            {
                released.push_back(it->handler);
                it = events.erase(it);
            }
            else
                ++it;
    }
    for (auto* h : released)
        h->release();
    return released.empty() ? resultFalse : resultOk;
}

int32_t ThreadedRunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
{
    if (handler == nullptr)
        return resultFalse;
    const std::lock_guard<std::mutex> guard(lock);
    // One timer per handler: a second registration is refused and the first period stays.
    if (timers.count(handler) != 0)
        return resultFalse;
    handler->addRef();
    const uint64_t period = std::max<uint64_t>(milliseconds, 1);
    timers[handler] = { period, nowMs() + period };
    return resultOk;
}

int32_t ThreadedRunLoop::unregisterTimer(Linux::ITimerHandler* handler)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        const auto found = timers.find(handler);
        if (found == timers.end())
            return resultFalse;
        timers.erase(found);
    }
    handler->release();
    return resultOk;
}

int32_t ThreadedRunLoop::queryInterface(const uint8_t* iid, void** object)
{
    if (std::memcmp(iid, iidOf(funknownIid), 16) == 0 || std::memcmp(iid, iidOf(runLoopIid), 16) == 0)
    {
        *object = static_cast<Linux::IRunLoop*>(this);
        return resultOk;
    }
    *object = nullptr;
    return noInterface;
}

size_t ThreadedRunLoop::registeredNow() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return events.size() + timers.size();
}

void ThreadedRunLoop::run()
{
    while (running)
    {
        // What is registered now, held while it is called (a host's round of its loop).
        std::vector<Event> watched;
        {
            const std::lock_guard<std::mutex> guard(lock);
            watched = events;
        }
        for (auto& e : watched)
            e.handler->addRef();
        std::vector<pollfd> fds;
        for (const auto& e : watched)
            fds.push_back({ e.fd, POLLIN, 0 });
        // The poll is also the round's pause, at most 5 ms so that timers are not held up; without
        // descriptors the sleep below takes its place.
        if (! fds.empty() && ::poll(fds.data(), fds.size(), 5) > 0)
            for (size_t i = 0; i < fds.size(); ++i)
            {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                bool stillThere = false;
                {
                    // An earlier handler of this round, or another thread, may have unregistered
                    // this pair since the copy was made.
                    const std::lock_guard<std::mutex> guard(lock);
                    stillThere = std::any_of(events.begin(), events.end(),
                                             [&](const Event& e) { return e.handler == watched[i].handler && e.fd == watched[i].fd; });
                }
                if (stillThere)
                {
                    watched[i].handler->onFDIsSet(watched[i].fd);
                    ++calls;
                }
            }
        else if (fds.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto& e : watched)
            e.handler->release();

        std::vector<Linux::ITimerHandler*> due;
        {
            const std::lock_guard<std::mutex> guard(lock);
            const uint64_t now = nowMs();
            for (auto& [handler, timer] : timers)
                if (now >= timer.dueMs)
                {
                    // Counted from now, so missed periods are dropped: due at 100 with period 10
                    // and seen at 127, it is called once and next due at 137.
                    timer.dueMs = now + timer.periodMs;
                    handler->addRef();
                    due.push_back(handler);
                }
        }
        for (auto* t : due)
        {
            t->onTimer();
            ++calls;
            t->release();
        }
    }
}
} // namespace qvtest
