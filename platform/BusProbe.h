#pragma once

// Whether a D-Bus address takes a connection now, found with connects of our own that
// never block: for each of its entries in turn, as libdbus's own connect goes through them
// (unix path= and abstract=, tcp and nonce-tcp to each address of the host in the
// resolver's order), a non-blocking connect on a socket of the probe's own. An entry that
// refuses at once is passed over, as libdbus passes over it; the first that takes the
// connection makes the address accepted; one whose connect would wait (a unix socket whose
// backlog is full, a TCP peer that has not answered) makes the caller wait, as libdbus's
// blocking connect would wait on it.
//
// The probe holds at most one socket per address of the entry it waits on and closes every
// socket of its own when it goes; it never starts a thread or a program, and waits on
// nothing itself: its caller polls what pollSet() gives, or sleeps retryMs(), between steps.

#include <poll.h>

#include <string>
#include <vector>

namespace qvplatform
{
class BusProbe
{
public:
    enum class State
    {
        accepted, // an entry took a connection of ours: libdbus may connect without waiting
        refused,  // every entry refused at once (or the address is not one to connect to)
        waiting   // an entry's connect would wait: step again later
    };

    /** Parses the address; connects nothing yet. Call step() first. */
    explicit BusProbe(const std::string& address);
    ~BusProbe();

    /** Tries again where the probe stands: connects still in progress are looked at,
        sockets a full backlog turned away are tried once more. */
    State step();

    /** While waiting: the sockets whose connect is in progress (POLLOUT), appended. */
    void pollSet(std::vector<pollfd>& fds) const;

    /** While waiting with nothing to poll (a full backlog gives no event): how long to wait
        before the next step; -1 when there is something to poll. */
    int retryMs() const;

    BusProbe(const BusProbe&) = delete;
    BusProbe& operator=(const BusProbe&) = delete;

    /** How long the probe waits between tries of a full backlog: the first wait, and the
        most it grows to. */
    static constexpr int shortestRetryMs = 5;
    static constexpr int longestRetryMs = 200;

private:
    struct Target;
    struct Entry;

    State stepEntry(Entry& entry);
    void resolve(Entry& entry);

    std::vector<Entry> entries;
    std::size_t current = 0; // the entry in front; the earlier ones refused
    int retryDelayMs = 0;
};
} // namespace qvplatform
