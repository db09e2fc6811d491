#include "DesktopPortal.h"

#include "BusConnector.h"
#include "PortalSettingsConnection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace qvplatform
{
namespace
{
enum : uint8_t
{
    darkBit = 1,
    contrastBit = 2,
    motionBit = 4
};

uint8_t bitOf(PortalKey key)
{
    switch (key)
    {
        case PortalKey::colorScheme: return darkBit;
        case PortalKey::contrast: return contrastBit;
        case PortalKey::reducedMotion: return motionBit;
    }
    return 0;
}

struct Shared;

// The watch the fork handlers look after; null before it exists and once it is gone.
std::atomic<Shared*> forkWatched { nullptr };
void beforeFork();
void afterForkInParent();
void afterForkInChild();

struct Shared
{
    std::mutex lifeMutex;  // holders, thread and wakeFd
    int holders = 0;
    std::thread thread;
    int wakeFd = -1;
    std::atomic<bool> stop { false };

    std::mutex listenerMutex;
    std::map<uint64_t, std::function<void()>> listeners;
    uint64_t nextListenerId = 1;

    std::atomic<uint8_t> bits { 0 };
    std::atomic<bool> running { false };
    std::atomic<bool> connected { false };
    std::atomic<bool> settled { false };
    std::atomic<uint64_t> changes { 0 };

    // The connector the watch thread waits on is made first, so that it goes after this:
    // the watch has ended by the time the connector gives up what still connects.
    Shared()
    {
        BusConnector::instance();
        forkWatched.store(this);
        // Registered for this module: the loader drops the handlers when it unloads the module.
        ::pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild);
    }

    // An editor still open when the process exits (or the module is unloaded) leaves its watch
    // running: end the thread here, where its code still exists, rather than leave a joinable
    // thread to the runtime, which terminates the process.
    ~Shared()
    {
        forkWatched.store(nullptr);
        stop.store(true);
        if (wakeFd >= 0)
        {
            const uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
        }
        if (thread.joinable())
            thread.join();
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
};

Shared& shared()
{
    static Shared s;
    return s;
}

// Both locks are held across a fork, so that the child's copies are consistent ones (the
// watch thread takes only the listeners' lock, and never while holding the other).
void beforeFork()
{
    if (Shared* s = forkWatched.load())
    {
        s->lifeMutex.lock();
        s->listenerMutex.lock();
    }
}

void afterForkInParent()
{
    if (Shared* s = forkWatched.load())
    {
        s->listenerMutex.unlock();
        s->lifeMutex.unlock();
    }
}

// In the child, the watch thread is the parent's: it is not there. It is let go without a
// join (its object parked where nothing destroys it), and so is the parent's wake descriptor,
// which the child must never write: that would wake the parent's watch. A watch the child
// keeps after the fork reads nothing until its last holder goes and a new one comes.
void afterForkInChild()
{
    Shared* s = forkWatched.load();
    if (s == nullptr)
        return;
    if (s->thread.joinable())
    {
        alignas(std::thread) static unsigned char parked[sizeof(std::thread)];
        new (parked) std::thread(std::move(s->thread));
    }
    if (s->wakeFd >= 0)
        ::close(s->wakeFd);
    s->wakeFd = -1;
    s->running.store(false);
    s->connected.store(false);
    s->listenerMutex.unlock();
    s->lifeMutex.unlock();
}

void notifyListeners()
{
    auto& s = shared();
    const std::lock_guard<std::mutex> lock(s.listenerMutex);
    for (auto& [id, listener] : s.listeners)
        if (listener)
            listener();
}

/** Sets (or clears) one key's bit and tells the listeners. */
void publishKey(uint8_t bit, bool on)
{
    auto& s = shared();
    uint8_t now = s.bits.load();
    while (! s.bits.compare_exchange_weak(now, on ? static_cast<uint8_t>(now | bit) : static_cast<uint8_t>(now & ~bit)))
    {
    }
    // Counted once the listeners were told, so whoever sees the count also finds their work posted.
    notifyListeners();
    s.changes.fetch_add(1);
}

void publishNone()
{
    auto& s = shared();
    s.bits.store(0);
    notifyListeners();
    s.settled.store(true);
    s.changes.fetch_add(1);
}

void waitForStop(int wakeFd)
{
    auto& s = shared();
    while (! s.stop.load())
    {
        pollfd fd { wakeFd, POLLIN, 0 };
        if (::poll(&fd, 1, -1) < 0 && errno != EINTR)
            return;
    }
}

void runWatch(int wakeFd)
{
    bool hadBus = false;
    {
        auto& s = shared();
        PortalSettingsConnection::Handlers handlers;
        handlers.value = [](PortalKey key, bool on) { publishKey(bitOf(key), on); };
        handlers.settled = [] {
            notifyListeners();
            shared().settled.store(true);
        };
        handlers.connected = [](bool connected) { shared().connected.store(connected); };
        PortalSettingsConnection connection(wakeFd, s.stop, std::move(handlers));
        hadBus = connection.run();
    }
    // No bus, or the bus went away: no preference until a later watch finds one.
    if (! hadBus || ! shared().stop.load())
        publishNone();
    waitForStop(wakeFd);
}

void acquire()
{
    auto& s = shared();
    const std::lock_guard<std::mutex> lock(s.lifeMutex);
    if (s.holders++ > 0)
        return;
    s.stop.store(false);
    s.settled.store(false);
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s.running.store(true);
    try
    {
        const int fd = s.wakeFd;
        s.thread = std::thread([fd] { runWatch(fd); });
    }
    catch (const std::system_error&)
    {
        s.running.store(false);
        publishNone();
    }
}

void release()
{
    auto& s = shared();
    const std::lock_guard<std::mutex> lock(s.lifeMutex);
    if (--s.holders > 0)
        return;
    s.stop.store(true);
    if (s.wakeFd >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(s.wakeFd, &one, sizeof one);
    }
    if (s.thread.joinable())
        s.thread.join();
    if (s.wakeFd >= 0)
        ::close(s.wakeFd);
    s.wakeFd = -1;
    s.running.store(false);
    s.connected.store(false);
}
} // namespace

PortalAppearance currentPortalAppearance()
{
    const uint8_t bits = shared().bits.load();
    PortalAppearance appearance;
    appearance.dark = (bits & darkBit) != 0;
    appearance.increaseContrast = (bits & contrastBit) != 0;
    appearance.reduceMotion = (bits & motionBit) != 0;
    return appearance;
}

PortalWatchState currentPortalWatchState()
{
    auto& s = shared();
    PortalWatchState state;
    state.running = s.running.load();
    state.connected = s.connected.load();
    state.settled = s.settled.load();
    state.changes = s.changes.load();
    return state;
}

PortalAppearanceWatch::PortalAppearanceWatch(std::function<void()> onChange)
{
    auto& s = shared();
    {
        const std::lock_guard<std::mutex> lock(s.listenerMutex);
        listenerId = s.nextListenerId++;
        s.listeners.emplace(listenerId, std::move(onChange));
    }
    acquire();
}

PortalAppearanceWatch::~PortalAppearanceWatch()
{
    auto& s = shared();
    {
        const std::lock_guard<std::mutex> lock(s.listenerMutex);
        s.listeners.erase(listenerId);
    }
    release();
}
} // namespace qvplatform
