#include "BusConnector.h"

#include "BusProbe.h"

#include <dbus/dbus.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qvplatform
{
struct BusConnector::Attempt
{
    BusConnector* owner = nullptr;
    std::string address;
    pthread_t thread {};
    int doneFd = -1;                  // readable once the connect returned and a caller waits
    bool connecting = true;           // its connect has not returned yet
    bool wanted = false;              // a caller waits for it
    DBusConnection* made = nullptr;   // connected, not yet taken by the caller
    void* stackMapping = nullptr;     // the thread's own stack, its guard page first
    bool inherited = false;           // started by the parent of a fork: its thread is not here
};

namespace
{
void closeConnection(DBusConnection* connection)
{
    if (connection == nullptr)
        return;
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// libdbus keeps process-wide state from its first connection on (its global locks, its
// shutdown list), which only dbus_shutdown() frees. When libdbus came into the process with
// this module, unloading the module would unload libdbus too and strand that state; and
// dbus_shutdown() is no answer, as the host or another plug-in may use libdbus as well and
// would lose its state under it. So once we connect, libdbus stays loaded for the rest of
// the process, as it would had the host linked it itself, and its state stays reachable.
void keepLibdbusLoaded()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info {};
        if (::dladdr(reinterpret_cast<void*>(&dbus_connection_open_private), &info) == 0 || info.dli_fname == nullptr)
            return;
        // Already loaded (we link it): this only marks it never to be unloaded.
        if (void* handle = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE); handle != nullptr)
            ::dlclose(handle);
    });
}

// LeakSanitizer's, when the program has it.
extern "C" void __lsan_register_root_region(const void* begin, size_t size) __attribute__((weak));

// Each connect runs on a stack of its own, mapped here rather than taken from the C library's
// cache of stacks: when an attempt stuck at module unload is cancelled, what its connect had
// allocated inside libdbus is referenced from that stack alone. That stack is then kept for
// the rest of the process, never used again, and a leak checker is told to look into it.
constexpr size_t connectStackBytes = 512 * 1024;

size_t pageBytes()
{
    return static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void* mapConnectStack()
{
    void* mapping = ::mmap(nullptr, pageBytes() + connectStackBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    if (::mprotect(mapping, pageBytes(), PROT_NONE) != 0)
    {
        ::munmap(mapping, pageBytes() + connectStackBytes);
        return nullptr;
    }
    return mapping;
}

void* stackOf(void* mapping)
{
    return static_cast<char*>(mapping) + pageBytes();
}

void unmapConnectStack(void* mapping)
{
    ::munmap(mapping, pageBytes() + connectStackBytes);
}

void keepStackOfCancelledConnect(void* mapping)
{
    if (__lsan_register_root_region != nullptr)
        __lsan_register_root_region(stackOf(mapping), connectStackBytes);
}

bool isNumericHost(const char* host)
{
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host, address) == 1 || ::inet_pton(AF_INET6, host, address) == 1;
}

// Set by this code's own finaliser. The two ways the code's end comes run the finalisers and
// the static objects' destructors in opposite orders: a module being unloaded runs its
// finalisers first and its static destructors last (from the finaliser the toolchain puts
// first), while exit() runs every static destructor among its exit handlers and only then,
// after the other exit handlers (a leak checker's among them), the finalisers of every object
// still loaded. So a static destructor that finds this set runs at module unload.
std::atomic<bool> codeUnloading { false };

__attribute__((destructor)) void noteCodeUnloading()
{
    codeUnloading.store(true);
}

// The connector the fork handlers look after; null before it exists and once it is gone.
std::atomic<BusConnector*> forkWatched { nullptr };

/** The caller's side of open(): its wake descriptor and stop flag, and its notice when no
    connection was made within slowMs. */
class CallerWait
{
public:
    CallerWait(int wake, const std::atomic<bool>& stopFlag, int slowMs, const std::function<void()>& slow)
        : wakeFd(wake), stop(stopFlag), slowAt(Clock::now() + std::chrono::milliseconds(slowMs)), onSlow(slow),
          slowTold(! slow)
    {
    }

    bool stopped() const { return stop.load(); }

    /** Waits for events on fds, for timeoutMs (-1: no limit), for the wake descriptor or for
        the time to tell the caller it is slow (told here); false when the wait failed. */
    bool wait(std::vector<pollfd>& fds, int timeoutMs)
    {
        for (;;)
        {
            int waitMs = timeoutMs;
            if (! slowTold)
            {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(slowAt - Clock::now()).count();
                if (left <= 0)
                {
                    slowTold = true;
                    onSlow();
                    if (stopped())
                        return true;
                    continue;
                }
                waitMs = waitMs < 0 ? static_cast<int>(left) : std::min(waitMs, static_cast<int>(left));
            }
            fds.push_back({ wakeFd, POLLIN, 0 });
            const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), waitMs);
            fds.pop_back();
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready != 0 || waitMs == timeoutMs || slowTold)
                return true;
            // Only the slow notice's time came: tell it, then wait on.
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    int wakeFd;
    const std::atomic<bool>& stop;
    Clock::time_point slowAt;
    const std::function<void()>& onSlow;
    bool slowTold;
};
} // namespace

BusConnector& BusConnector::instance()
{
    // Not destroyed at exit: an attempt may still be inside libdbus's connect, and it may
    // return there at any moment until the process is gone.
    static BusConnector* const connector = [] {
        auto* made = new BusConnector;
        forkWatched.store(made);
        // Registered for this module: the loader drops the handlers when it unloads the module.
        ::pthread_atfork(&BusConnector::beforeFork, &BusConnector::afterForkInParent, &BusConnector::afterForkInChild);
        return made;
    }();
    // Made after the connector and after nothing that uses it (the appearance watch makes
    // the connector first), so it goes after every user of the connector.
    struct Ending
    {
        ~Ending()
        {
            if (! codeUnloading.load())
                return;
            connector->end();
            forkWatched.store(nullptr);
            delete connector; // what points to it goes with the module
        }
    };
    static Ending ending;
    return *connector;
}

void BusConnector::beforeFork()
{
    if (BusConnector* connector = forkWatched.load())
        connector->mutex.lock();
}

void BusConnector::afterForkInParent()
{
    if (BusConnector* connector = forkWatched.load())
        connector->mutex.unlock();
}

void BusConnector::afterForkInChild()
{
    BusConnector* connector = forkWatched.load();
    if (connector == nullptr)
        return;
    // The child's only thread is the one that forked, which holds the mutex (taken before
    // the fork); the attempts' threads stayed in the parent.
    for (auto& attempt : connector->attempts)
        attempt.inherited = true;
    connector->mutex.unlock();
}

bool BusConnector::connectsWithinBounds(const std::string& address)
{
    DBusAddressEntry** entries = nullptr;
    int count = 0;
    DBusError error;
    dbus_error_init(&error);
    if (! dbus_parse_address(address.c_str(), &entries, &count, &error))
    {
        dbus_error_free(&error);
        return false;
    }
    bool bounded = count > 0;
    for (int i = 0; i < count && bounded; ++i)
    {
        const char* method = dbus_address_entry_get_method(entries[i]);
        if (std::strcmp(method, "unix") == 0)
            continue;
        if (std::strcmp(method, "tcp") == 0 || std::strcmp(method, "nonce-tcp") == 0)
        {
            // libdbus's own default host is localhost.
            const char* host = dbus_address_entry_get_value(entries[i], "host");
            bounded = host == nullptr || std::strcmp(host, "localhost") == 0 || isNumericHost(host);
            continue;
        }
        bounded = false;
    }
    dbus_address_entries_free(entries);
    return bounded;
}

void* BusConnector::connectOn(void* data)
{
    auto& attempt = *static_cast<Attempt*>(data);
    // Cancellation only ever ends an attempt stuck in libdbus's connect(), when the connector
    // itself ends; nowhere else.
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    DBusError error;
    dbus_error_init(&error);
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    DBusConnection* made = dbus_connection_open_private(attempt.address.c_str(), &error);
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    dbus_error_free(&error);
    attempt.owner->finished(attempt, made);
    return nullptr;
}

void BusConnector::finished(Attempt& attempt, DBusConnection* made)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        attempt.connecting = false;
        if (attempt.wanted)
        {
            attempt.made = made;
            made = nullptr;
            const uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(attempt.doneFd, &one, sizeof one);
        }
    }
    // No one waits for it any more.
    closeConnection(made);
}

void BusConnector::reapFinished()
{
    for (auto it = attempts.begin(); it != attempts.end();)
    {
        if (it->connecting || it->wanted || it->inherited)
        {
            ++it;
            continue;
        }
        // Its thread has left (or is leaving) finished(): the join is immediate.
        ::pthread_join(it->thread, nullptr);
        closeConnection(it->made);
        ::close(it->doneFd);
        unmapConnectStack(it->stackMapping);
        it = attempts.erase(it);
    }
}

BusConnector::Attempt* BusConnector::startAttempt(const std::string& address)
{
    const int doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (doneFd < 0)
        return nullptr;
    void* const stackMapping = mapConnectStack();
    if (stackMapping == nullptr)
    {
        ::close(doneFd);
        return nullptr;
    }
    auto& fresh = attempts.emplace_back();
    fresh.owner = this;
    fresh.address = address;
    fresh.doneFd = doneFd;
    fresh.stackMapping = stackMapping;
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstack(&attributes, stackOf(stackMapping), connectStackBytes);
    const int created = ::pthread_create(&fresh.thread, &attributes, &BusConnector::connectOn, &fresh);
    ::pthread_attr_destroy(&attributes);
    if (created != 0)
    {
        ::close(doneFd);
        unmapConnectStack(stackMapping);
        attempts.pop_back();
        return nullptr;
    }
    return &fresh;
}

DBusConnection* BusConnector::open(const std::string& address, int wakeFd, const std::atomic<bool>& stop, int slowMs,
                                   const std::function<void()>& onSlow)
{
    keepLibdbusLoaded();
    if (! connectsWithinBounds(address))
        return nullptr;

    CallerWait caller(wakeFd, stop, slowMs, onSlow);
    std::vector<pollfd> fds;
    Attempt* attempt = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (ended)
            return nullptr;
        reapFinished();
        // One that is stuck already is waited on again, never doubled.
        for (auto& running : attempts)
            if (running.connecting && ! running.wanted && ! running.inherited && running.address == address)
                attempt = &running;
        if (attempt != nullptr)
            attempt->wanted = true;
    }

    if (attempt == nullptr)
    {
        // libdbus connects only once the address took a connection of ours: until then the
        // caller waits on the probe's sockets (or, at a full backlog, for the next try).
        probing.fetch_add(1);
        BusProbe probe(address);
        BusProbe::State state = BusProbe::State::waiting;
        while (! caller.stopped() && (state = probe.step()) == BusProbe::State::waiting)
        {
            fds.clear();
            probe.pollSet(fds);
            if (! caller.wait(fds, probe.retryMs()))
                break;
        }
        probing.fetch_sub(1);
        if (state != BusProbe::State::accepted || caller.stopped())
            return nullptr;

        const std::lock_guard<std::mutex> lock(mutex);
        if (ended || (attempt = startAttempt(address)) == nullptr)
            return nullptr;
        attempt->wanted = true;
    }

    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (! attempt->connecting || caller.stopped())
            {
                attempt->wanted = false;
                DBusConnection* made = attempt->made;
                attempt->made = nullptr;
                uint64_t count = 0;
                [[maybe_unused]] const auto drained = ::read(attempt->doneFd, &count, sizeof count);
                if (! caller.stopped())
                    return made;
                closeConnection(made);
                return nullptr;
            }
        }
        fds.assign(1, { attempt->doneFd, POLLIN, 0 });
        if (! caller.wait(fds, -1))
        {
            const std::lock_guard<std::mutex> lock(mutex);
            attempt->wanted = false;
            closeConnection(attempt->made);
            attempt->made = nullptr;
            return nullptr;
        }
    }
}

int BusConnector::attemptsConnecting()
{
    const std::lock_guard<std::mutex> lock(mutex);
    int connecting = 0;
    for (const auto& attempt : attempts)
        connecting += attempt.connecting && ! attempt.inherited ? 1 : 0;
    return connecting;
}

void BusConnector::end()
{
    // The module is being unloaded: no caller waits any more (the appearance watch ends
    // before this) and none starts an attempt again. Attempts still connecting get a short
    // grace, then are cancelled where they are stuck, in connect(); then every thread is
    // joined. What a cancelled connect had allocated inside libdbus stays behind, referenced
    // from its stack, which stays too. A parent's attempts, in the child of a fork, are left
    // as they are: their threads are not in this process.
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceAtEndMs);
    while (attemptsConnecting() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (auto& attempt : attempts)
        {
            attempt.wanted = false;
            if (attempt.connecting && ! attempt.inherited)
                ::pthread_cancel(attempt.thread);
        }
    }
    // A cancelled thread never reaches finished(); one that was just finishing takes the
    // mutex there, so the joins happen without it.
    for (auto& attempt : attempts)
        if (! attempt.inherited)
            ::pthread_join(attempt.thread, nullptr);
    for (auto& attempt : attempts)
    {
        ::close(attempt.doneFd); // this process's own copy, also of an inherited one
        if (attempt.inherited)
            continue;
        closeConnection(attempt.made);
        // Still connecting after its join: it was cancelled inside the connect.
        if (attempt.connecting)
            keepStackOfCancelledConnect(attempt.stackMapping);
        else
            unmapConnectStack(attempt.stackMapping);
    }
    attempts.clear();
}
} // namespace qvplatform
