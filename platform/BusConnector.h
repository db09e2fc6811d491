#pragma once

// Opening a private libdbus connection without ever making the caller wait on the bus.
//
// libdbus connects with a blocking connect() and offers neither an asynchronous connect nor
// a way to adopt a socket connected by someone else. To a session bus whose daemon is
// wedged with its backlog full, or over TCP to a peer that answers nothing, that call does
// not return for minutes, or never. So libdbus is handed an address only once the address
// has taken a connection of our own: a BusProbe, whose connects never block, made on the
// caller's thread, which waits for the probe (and then for the connect) only as long as it
// chooses (its own eventfd ends the wait at once). A bus that stays wedged costs its caller
// that wait alone: no thread, and no descriptor once the caller has stopped waiting.
//
// libdbus's connect itself runs on a thread of its own that no one joins while it runs: the
// address may still wedge between the probe and that connect (a backlog with room for the
// probe's connection alone). An attempt stuck so is taken over by the next caller of the
// same address, so a wedged bus holds at most one such thread per address.
//
// What stays. The connector ends with the module's code: when the module is unloaded, an
// attempt still stuck is given a short grace and then cancelled inside its connect() (a
// cancellation point; cancellation is enabled only around libdbus's open call) and joined,
// so no thread runs the module's code once it is gone. Of such an attempt there stay the
// socket libdbus had opened and what the cancelled call had allocated, referenced from the
// stack of its own it ran on, which is kept and never reused (one descriptor and one stack
// mapping). A later load of the module probes first, so an address still wedged costs that
// load nothing more: whatever the number of loads, what stays for an address is at most the
// one attempt that was stuck when the address wedged. Nothing else stays.
//
// When the process exits, nothing is cancelled: an attempt still stuck stays where it is
// until the process is gone, with the connector and everything its connect holds (so a
// leak checker run at exit finds that reachable), and the exit does not wait for it.
//
// In the child of a fork, the attempts the parent started are not the child's: their
// threads are not in it. The child neither takes them over, nor cancels or joins them, nor
// touches what they hold; its own callers probe and connect afresh.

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

    /** Attempts of this process whose connect (libdbus's) has not returned yet (for tests). */
    int attemptsConnecting();

    /** Callers waiting for an address to take a connection of the probe's (for tests). */
    int callersProbing() const { return probing.load(); }

    BusConnector(const BusConnector&) = delete;
    BusConnector& operator=(const BusConnector&) = delete;

private:
    struct Attempt;

    BusConnector() = default;
    ~BusConnector() = default; // only at module unload: see instance()
    void end();                // at module unload
    static void* connectOn(void* attempt);
    Attempt* startAttempt(const std::string& address); // under mutex
    void finished(Attempt& attempt, DBusConnection* made);
    void reapFinished(); // under mutex

    // Around a fork: the mutex is held across it, so that the child's copy is a consistent
    // one, and the child marks every attempt as its parent's.
    static void beforeFork();
    static void afterForkInParent();
    static void afterForkInChild();

    std::mutex mutex;
    std::list<Attempt> attempts;
    bool ended = false; // no attempt starts any more
    std::atomic<int> probing { 0 };
};
} // namespace qvplatform
