/*
 * Stands between a view and the host's run loop: a registration reaches the host under a forwarder
 * made here, one per handler, with a count of how often the host accepted it. Unregistering looks
 * the handler up, disarms its forwarder, repeats the host call up to that count and drops the
 * reference held here. One process-wide registry lists the guards that still hold a host loop, and
 * its lock covers their maps and host pointers, so retiring one guard and clearing them all cannot
 * interleave.
 */
#include "vst3/RunLoopGuard.h"

#include "vst3/EditorLock.h"
#include "vst3/EventForwarder.h"
#include "vst3/TimerForwarder.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quorvin::vst3
{
namespace
{
using namespace Steinberg;

struct Registry
{
    // Held across calls to the host, hence recursive: a host that calls back into a guard on the
    // same thread can take it again.
    std::recursive_mutex lock;
    std::vector<RunLoopGuard*> live;  // every guard that still holds a host run loop
};

Registry& registry()
{
    static Registry r;
    return r;
}

/** Calls unregister up to count times, as long as the host says it removed something. */
template <typename Handler, typename Call>
tresult unregisterEach(Handler* handler, int count, Call&& call)
{
    // The first answer is the result, later ones only end the loop. With a count of 3 and a host
    // that drops all registrations in one call, the answers are kResultOk and then a refusal: the
    // loop stops after two calls and still returns kResultOk. A count of 0 still makes one call.
    tresult first = kResultFalse;
    for (int i = 0; i < std::max(count, 1); ++i)
    {
        const tresult r = call(handler);
        if (i == 0)
            first = r;
        if (r != kResultOk)
            break;
    }
    return first;
}
} // namespace

RunLoopGuard::RunLoopGuard(Linux::IRunLoop* hostLoop) : host(hostLoop)
{
    host->addRef();
}

RunLoopGuard::~RunLoopGuard()
{
    if (host != nullptr)
        host->release();
}

RunLoopGuard* RunLoopGuard::create(Linux::IRunLoop* hostLoop)
{
    if (hostLoop == nullptr)
        return nullptr;
    auto* guard = new RunLoopGuard(hostLoop);
    auto& r = registry();
    const std::lock_guard<std::recursive_mutex> lock(r.lock);
    r.live.push_back(guard);
    return guard;
}

void RunLoopGuard::retire()
{
    auto& r = registry();
    const std::lock_guard<std::recursive_mutex> lock(r.lock);
    takeBack();
    r.live.erase(std::remove(r.live.begin(), r.live.end(), this), r.live.end());
    // The lock belongs to the registry, not to the guard, so it can still be unlocked after this.
    delete this;
}

void RunLoopGuard::takeBackEverything()
{
    // Taken before the registry's lock, the same order as in the guard's callers, which are
    // already under the editor lock.
    const EditorLock::Scope editors;  // no handler runs meanwhile, on any thread
    auto& r = registry();
    const std::lock_guard<std::recursive_mutex> lock(r.lock);
    for (auto* guard : r.live)
    {
        guard->takeBack();
        if (guard->host != nullptr)
            guard->host->release();
        // Null makes later registrations return kResultFalse and keeps the destructor from
        // releasing the host loop a second time.
        guard->host = nullptr;
    }
    r.live.clear();
}

void RunLoopGuard::takeBack()
{
    if (host == nullptr)
        return;
    for (auto& entry : handlers)
        takeBack(entry.second);
    handlers.clear();
    for (auto& entry : timers)
        takeBack(entry.second);
    timers.clear();
}

tresult RunLoopGuard::takeBack(RegisteredTimer& registered)
{
    auto* forwarder = registered.forwarder;
    registered.forwarder = nullptr;
    if (forwarder == nullptr)
        return kResultFalse;
    // Comes before the host is asked, so the forwarder is disarmed even if the host refuses to
    // unregister it.
    forwarder->disarm();
    const tresult r = host != nullptr ? unregisterEach(forwarder, registered.registrations,
                                                       [this](Linux::ITimerHandler* h) { return host->unregisterTimer(h); })
                                      : kResultFalse;
    forwarder->release();
    return r;
}

tresult RunLoopGuard::takeBack(Registered& registered)
{
    auto* forwarder = registered.forwarder;
    registered.forwarder = nullptr;
    if (forwarder == nullptr)
        return kResultFalse;
    forwarder->disarm();
    const tresult r = host != nullptr ? unregisterEach(forwarder, registered.descriptors,
                                                       [this](Linux::IEventHandler* h) { return host->unregisterEventHandler(h); })
                                      : kResultFalse;
    forwarder->release();
    return r;
}

tresult PLUGIN_API RunLoopGuard::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    const std::lock_guard<std::recursive_mutex> lock(registry().lock);
    if (host == nullptr || handler == nullptr)
        return kResultFalse;
    auto& registered = handlers[handler];
    if (registered.forwarder == nullptr)
        registered.forwarder = new EventForwarder(handler);
    const tresult r = host->registerEventHandler(registered.forwarder, fd);
    // A refusal drops the forwarder only when no descriptor uses it. With one descriptor accepted
    // and a second refused, the count stays 1 and the entry remains for the first; a refused first
    // descriptor leaves no entry behind.
    if (r == kResultOk)
        ++registered.descriptors;
    else if (registered.descriptors == 0)
    {
        registered.forwarder->release();
        handlers.erase(handler);
    }
    return r;
}

tresult PLUGIN_API RunLoopGuard::unregisterEventHandler(Linux::IEventHandler* handler)
{
    const std::lock_guard<std::recursive_mutex> lock(registry().lock);
    const auto found = handlers.find(handler);
    if (found == handlers.end())
        return kResultFalse;
    const tresult r = takeBack(found->second);
    handlers.erase(found);
    return r;
}

tresult PLUGIN_API RunLoopGuard::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
{
    const std::lock_guard<std::recursive_mutex> lock(registry().lock);
    if (host == nullptr || handler == nullptr)
        return kResultFalse;
    // One forwarder serves all timers of a handler, so unregistering the handler asks the host to
    // end them all.
    auto& registered = timers[handler];
    if (registered.forwarder == nullptr)
        registered.forwarder = new TimerForwarder(handler);
    const tresult r = host->registerTimer(registered.forwarder, milliseconds);
    if (r == kResultOk)
        ++registered.registrations;
    else if (registered.registrations == 0)
    {
        registered.forwarder->release();
        timers.erase(handler);
    }
    return r;
}

tresult PLUGIN_API RunLoopGuard::unregisterTimer(Linux::ITimerHandler* handler)
{
    const std::lock_guard<std::recursive_mutex> lock(registry().lock);
    const auto found = timers.find(handler);
    if (found == timers.end())
        return kResultFalse;
    const tresult r = takeBack(found->second);
    timers.erase(found);
    return r;
}

tresult PLUGIN_API RunLoopGuard::queryInterface(const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid))
    {
        *object = static_cast<Linux::IRunLoop*>(this);
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}
} // namespace quorvin::vst3
