#include "livemic/LiveMicReadPacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{
constexpr uint64_t kPacingMs = 1'000'000;

struct PacedRun
{
    uint64_t reads = 0;
    uint64_t longestWaitNs = 0;  // from a datagram's arrival to the read that took it
    uint64_t waitsAfter = 0;     // datagrams that waited at all after `quietFromNs`
    bool busyAtEnd = false;
};

/** The receive loop against datagrams arriving at `arrivals` (ns, ascending): it reads as
    soon as one is there, unless the pacing says to let them gather first; each read takes
    everything that has arrived by then. */
PacedRun simulate(const std::vector<uint64_t>& arrivals, uint64_t quietFromNs)
{
    LiveMicReadPacing pacing;
    PacedRun run;
    size_t next = 0;
    uint64_t now = arrivals.empty() ? 0 : arrivals.front();
    while (next < arrivals.size())
    {
        const uint64_t readAt = std::max(arrivals[next], now + pacing.nsUntilNextRead(now));
        size_t taken = 0;
        for (; next < arrivals.size() && arrivals[next] <= readAt; ++next, ++taken)
        {
            run.longestWaitNs = std::max(run.longestWaitNs, readAt - arrivals[next]);
            if (arrivals[next] >= quietFromNs && readAt > arrivals[next])
                ++run.waitsAfter;
        }
        pacing.read(taken, readAt);
        ++run.reads;
        now = readAt;
    }
    run.busyAtEnd = pacing.busy();
    return run;
}

/** `count` datagrams `everyNs` apart from `fromNs`, `burst` of them at each time. */
void add(std::vector<uint64_t>& arrivals, uint64_t fromNs, uint64_t everyNs, int count, int burst = 1)
{
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < burst; ++k)
            arrivals.push_back(fromNs + static_cast<uint64_t>(i) * everyNs);
}
} // namespace

TEST(LiveMicReadPacing, APhoneIsReadAtOnceAFloodInBatches)
{
    struct Case
    {
        const char* name;
        std::vector<uint64_t> arrivals;
        uint64_t quietFromNs;   // from here on no datagram may wait
        uint64_t mostReads;     // over the whole run
        uint64_t longestWaitNs; // at most
        bool busyAtEnd;
    };
    std::vector<Case> cases;
    {
        std::vector<uint64_t> a;
        add(a, 1000 * kPacingMs, 20 * kPacingMs, 500); // 10 s of 20 ms packets
        cases.push_back({ "a phone's 20 ms packets", a, 0, 500, 0, false });
    }
    {
        std::vector<uint64_t> a;
        add(a, 1000 * kPacingMs, 10 * kPacingMs, 200);
        add(a, 3000 * kPacingMs, 10 * kPacingMs, 1, 50); // a 500 ms stall let go at once
        add(a, 3010 * kPacingMs, 10 * kPacingMs, 200);
        cases.push_back({ "10 ms packets, and a half second of them at once", a, 0, 401, 0, false });
    }
    {
        // 2 s at 5000 a second: read once per 2 ms (after the first 51), each waiting 2 ms at most.
        std::vector<uint64_t> a;
        add(a, 1000 * kPacingMs, 200'000, 10'000);
        cases.push_back({ "tiny datagrams, 5000 a second", a, ~uint64_t { 0 }, 51 + 1000, 2 * kPacingMs, true });
    }
    {
        // The flood ends; a phone's packets 200 ms later are read at once again.
        std::vector<uint64_t> a;
        add(a, 1000 * kPacingMs, 200'000, 5000);
        add(a, 2200 * kPacingMs, 20 * kPacingMs, 100);
        cases.push_back({ "a flood, then a phone", a, 2200 * kPacingMs + 50 * kPacingMs, 51 + 500 + 100, 2 * kPacingMs, false });
    }
    {
        // A sender just above a thousand a second is paced, one just below it is not.
        std::vector<uint64_t> below;
        add(below, 1000 * kPacingMs, 1'020'000, 2000);
        cases.push_back({ "980 a second", below, 0, 2000, 0, false });
        std::vector<uint64_t> above;
        add(above, 1000 * kPacingMs, 900'000, 2000);
        cases.push_back({ "1100 a second", above, ~uint64_t { 0 }, 1000, 2 * kPacingMs, true });
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const PacedRun run = simulate(c.arrivals, c.quietFromNs);
        EXPECT_LE(run.reads, c.mostReads);
        EXPECT_LE(run.longestWaitNs, c.longestWaitNs);
        EXPECT_EQ(0u, run.waitsAfter);
        EXPECT_EQ(c.busyAtEnd, run.busyAtEnd);
    }
}

TEST(LiveMicReadPacing, NoGatheringWithoutAReadAndNoneAfterAClockThatWentBack)
{
    LiveMicReadPacing pacing;
    EXPECT_EQ(0u, pacing.nsUntilNextRead(5 * kPacingMs));
    pacing.read(60, 10 * kPacingMs); // busy at once
    EXPECT_TRUE(pacing.busy());
    EXPECT_EQ(2 * kPacingMs, pacing.nsUntilNextRead(10 * kPacingMs));
    EXPECT_EQ(kPacingMs, pacing.nsUntilNextRead(11 * kPacingMs));
    EXPECT_EQ(0u, pacing.nsUntilNextRead(12 * kPacingMs));
    EXPECT_EQ(0u, pacing.nsUntilNextRead(9 * kPacingMs)) << "a clock before the read";
    // A read that found nothing does not start a new gap.
    pacing.read(0, 13 * kPacingMs);
    EXPECT_EQ(0u, pacing.nsUntilNextRead(13 * kPacingMs));
    pacing.reset();
    EXPECT_FALSE(pacing.busy());
}
