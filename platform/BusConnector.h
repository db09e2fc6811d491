#pragma once

// Opening a private libdbus connection without ever making the caller wait on the bus.
//
// libdbus connects with a blocking connect() and offers neither an asynchronous connect nor
// a way to adopt a socket connected by someone else. To a session bus whose daemon is
// wedged with its backlog full, or over TCP to a peer that answers nothing, that call does
// not return for minutes, or never. So each connect runs on a thread of its own that no one
// joins while it runs: the caller waits for it only as long as it chooses (its own eventfd
// ends the wait at once), and an attempt still running is taken over by the next caller of
// the same address, so a wedged bus holds at most one thread per address.
//
// The connector ends with the module's code: when the module is unloaded, an attempt still
// stuck is given a short grace and then cancelled inside its connect() (a cancellation point;
// cancellation is enabled only around libdbus's open call) and joined, so no thread runs the
// module's code once it is gone (what the cancelled call had allocated stays, referenced from
// the stack of its own it ran on, which is kept and never reused). When the process exits, nothing is cancelled: an attempt
// still stuck stays where it is until the process is gone, with the connector and everything
// its connect holds (so a leak checker run at exit finds that reachable), and the exit does
// not wait for it.

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>

struct DBusConnection; // libdbus's

namespace qvplatform
{
class BusConnector
{
public:
    /** How long an attempt still connecting may go on when the module is unloaded. */
    static constexpr int graceAtEndMs = 300;

    /** The process's connector (of this module), never destroyed before the module is unloaded. */
    static BusConnector& instance();

    /** A new private connection to address (its dispatch left to the caller), or null when
        it failed, when the address is not one that connects within bounds, or when stop
        was set and wakeFd became readable first. onSlow, when given, runs once on the
        calling thread if no connection was made within slowMs. */
    DBusConnection* open(const std::string& address, int wakeFd, const std::atomic<bool>& stop, int slowMs,
                         const std::function<void()>& onSlow);

    /** Whether every step of connecting to address has a bound or runs on the connector's
        thread alone: unix sockets, and TCP to a numeric host or localhost (a name would
        wait on the resolver, which no cancellation may interrupt safely); autolaunch and
        the other methods, which start programs, count as no bus. */
    static bool connectsWithinBounds(const std::string& address);

    /** Attempts whose connect has not returned yet (for tests). */
    int attemptsConnecting();

    BusConnector(const BusConnector&) = delete;
    BusConnector& operator=(const BusConnector&) = delete;

private:
    struct Attempt;

    BusConnector() = default;
    ~BusConnector() = default; // only at module unload: see instance()
    void end();                // at module unload
    static void* connectOn(void* attempt);
    void finished(Attempt& attempt, DBusConnection* made);
    void reapFinished(); // under mutex

    std::mutex mutex;
    std::list<Attempt> attempts;
    bool ended = false; // no attempt starts any more
};
} // namespace qvplatform
