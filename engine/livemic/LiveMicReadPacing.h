#pragma once

// When the receive thread reads its socket again. A phone sends a packet every 10 to 30 ms,
// and each is read the moment it arrives. A sender of far more datagrams than that (more
// than one a millisecond, over a window of 50 ms) would cost a wake-up and a read per
// datagram, however little audio each carries; it is read at most once per 2 ms instead,
// everything that came meanwhile in one batch. Datagrams wait for that in the socket's
// buffer, never longer; a burst a phone sends after a stall (a second of packets at once)
// stays below the threshold.

#include <cstddef>
#include <cstdint>

class LiveMicReadPacing
{
public:
    static constexpr uint64_t kWindowNs = 50'000'000;
    static constexpr uint64_t kBusyDatagrams = 50; // in one window: a thousand a second
    static constexpr uint64_t kGapNs = 2'000'000;

    void reset() { *this = LiveMicReadPacing {}; }

    /** A read at nowNs took `datagrams` datagrams from the socket (none counts as well). */
    void read(size_t datagrams, uint64_t nowNs);

    /** How long to let datagrams gather before the next read, from nowNs (0: read as soon
        as one arrives). */
    uint64_t nsUntilNextRead(uint64_t nowNs) const;

    /** Datagrams arrive faster than a phone sends them. */
    bool busy() const { return fast; }

private:
    bool fast = false;
    uint64_t windowStartNs = 0;
    uint64_t inWindow = 0;
    uint64_t lastReadNs = 0; // the last read that found datagrams
};
