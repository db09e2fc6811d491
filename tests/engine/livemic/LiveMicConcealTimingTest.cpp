/*
 * Checks how long concealment may wait before the reader of the ring runs short. readerState turns
 * the ring's indices and read stamp into a ReaderState, usUntilPlayoutRunsShort turns that into a
 * deadline, and msToWait turns the deadline into a bounded wait. ReadLateness measures how far
 * reads fall behind their regular grid, and the deadline moves earlier by that amount. Clocks are
 * passed in as numbers, so nothing here sleeps or depends on real time.
 */
#include "livemic/LiveMicConcealTiming.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using livemic::ReaderState;

TEST(LiveMicConcealTiming, TheDeadlineIsTheFirstBlockThatWouldFindTooLittle)
{
    struct Case
    {
        const char* name;
        // In order: frames held, microseconds since the last read, host block size and host sample
        // rate.
        ReaderState reader;
        // With 3840 frames held, 14 blocks need 14 * 258.56 + 2 = 3621.8 and 15 need 3880.4, so
        // the 15th is short. The value goes negative once the deadline has passed, as for an empty
        // ring with 64-frame blocks: 1333 - 3000.
        double expectedUs;
    };
    // A 256-frame block at 48 kHz reads every 5333 us and takes 258.6 ring frames (1 % more
    // for a monitor playing fast) and finds 2 more before it starts. The deadline is that
    // block's read less 3 ms.
    const std::vector<Case> cases = {
        { "just read, 80 ms held: the 15th block is short", { 3840, 0, 256, 48000 }, 15 * 5333.333 - 3000 },
        { "10 ms after the read", { 3840, 10000, 256, 48000 }, 15 * 5333.333 - 10000 - 3000 },
        { "less than the next block needs: that block", { 200, 0, 256, 48000 }, 5333.333 - 3000 },
        { "exactly what two blocks need: the third", { 520, 0, 256, 48000 }, 3 * 5333.333 - 3000 },
        { "just short of two blocks: the second", { 518, 0, 256, 48000 }, 2 * 5333.333 - 3000 },
        { "a large block", { 3000, 0, 4096, 48000 }, 85333.333 - 3000 },
        { "44.1 kHz, 35 ms held", { 1680, 0, 512, 44100 }, 3 * 11609.977 - 3000 },
        { "block not known yet: read continuously", { 3840, 0, 0, 0 }, 3838 / 0.04848 - 3000 },
        { "a read too long ago is overdue", { 3840, 5'000'000, 256, 48000 }, 15 * 5333.333 - 2'000'000 - 3000 },
        { "fill beyond the ring counts as the ring", { 100000, 0, 256, 48000 }, 186 * 5333.333 - 3000 },
        { "no block lasts beyond two seconds", { 48000, 0, 4096, 1 }, 2'000'000 - 3000 },
        { "nothing held, block at once", { 0, 0, 64, 48000 }, 1333.333 - 3000 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.expectedUs, static_cast<double>(livemic::usUntilPlayoutRunsShort(c.reader)), 2.0) << c.name;

    // A deadline already past means no wait. Otherwise the wait is rounded down, so that it ends
    // before the deadline and not after it (59999 us gives 59 ms), and is capped at the second
    // argument.
    EXPECT_EQ(0, livemic::msToWait(0, 100));
    EXPECT_EQ(0, livemic::msToWait(-500, 100));
    EXPECT_EQ(59, livemic::msToWait(59999, 100));
    EXPECT_EQ(100, livemic::msToWait(1'000'000, 100));
}

TEST(LiveMicConcealTiming, ReaderStateOnlyWhileAPluginReads)
{
    auto ring = std::make_unique<LiveMicIPC::SharedData>();
    const uint64_t nowMs = 1'000'000;
    // The 0.4 ms past the whole millisecond must survive: a read stamped 7 ms ago is 7400 us old.
    const uint64_t nowNs = nowMs * 1'000'000 + 400'000;
    ring->writeIndex.store(5000);
    ring->readIndex.store(1200);
    ring->hostBlockSize.store(256);
    ring->hostSampleRate.store(48000);

    ring->lastReadMs.store(0);
    EXPECT_FALSE(livemic::readerState(*ring, nowNs).has_value()) << "never read";
    ring->lastReadMs.store(nowMs - 5000);
    EXPECT_FALSE(livemic::readerState(*ring, nowNs).has_value()) << "stopped reading";

    ring->lastReadMs.store(nowMs - 7);
    auto state = livemic::readerState(*ring, nowNs);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(3800u, state->fillFrames);
    EXPECT_EQ(7400, state->usSinceRead);
    EXPECT_EQ(256u, state->hostBlockSize);
    EXPECT_EQ(48000u, state->hostSampleRate);

    ring->readIndex.store(6000); // the reader is ahead: nothing held
    ring->lastReadMs.store(nowMs + 3); // stamped a moment after our clock
    state = livemic::readerState(*ring, nowNs);
    ASSERT_TRUE(state.has_value());
    // 5000 - 6000 must not wrap round to a huge unsigned fill.
    EXPECT_EQ(0u, state->fillFrames);
    EXPECT_EQ(0, state->usSinceRead);
}

TEST(LiveMicConcealTiming, LateReadsWidenTheMargin)
{
    // 512-frame blocks at 48 kHz: a read every 10.667 ms, stamped in whole milliseconds.
    constexpr double kPeriodMs = 512.0 / 48.0;
    const uint64_t t0 = 5'000'000;
    // The cast cuts the stamp to whole milliseconds, so even punctual reads jitter by up to 1 ms:
    // 10.667 becomes 10 and 21.333 becomes 21. The bounds below allow for that.
    auto stampOf = [&](int k, double lateMs) { return static_cast<uint64_t>(t0 + k * kPeriodMs + lateMs); };
    struct Case
    {
        const char* name;
        double lateMs;   // how late read 20 comes; the others are on time
        int64_t leastUs, mostUs;
    };
    const std::vector<Case> cases = {
        { "every read on time: the stamps' milliseconds are no lateness", 0.0, 0, 0 },
        { "one read 4 ms late", 4.0, 2000, 4000 },
        { "one read 1.5 ms late", 1.5, 0, 1500 },
    };
    for (const auto& c : cases)
    {
        livemic::ReadLateness lateness;
        for (int k = 0; k < 40; ++k)
        {
            const double late = k == 20 ? c.lateMs : 0.0;
            lateness.observe(stampOf(k, late), 512, 48000, stampOf(k, late) * 1'000'000 + 300'000);
        }
        EXPECT_GE(lateness.us(), c.leastUs) << c.name;
        EXPECT_LE(lateness.us(), c.mostUs) << c.name;
    }

    // It halves every five seconds; a new block size is a new grid, not a late read.
    livemic::ReadLateness lateness;
    lateness.observe(t0, 512, 48000, t0 * 1'000'000);
    // The second read was due after 10.667 ms and is stamped at 16, which is 5.333 ms late. Taking
    // off the 1 ms a stamp may hide leaves the 4333 us expected below.
    lateness.observe(t0 + 16, 512, 48000, (t0 + 16) * 1'000'000);
    const int64_t late = lateness.us();
    EXPECT_NEAR(4333, late, 1000);
    // The same stamp seen 5 s later is no new read, so only the halving shows.
    lateness.observe(t0 + 16, 512, 48000, (t0 + 5'016) * 1'000'000);
    EXPECT_NEAR(late / 2, lateness.us(), 50);
    livemic::ReadLateness regrid;
    regrid.observe(t0, 512, 48000, t0 * 1'000'000);
    regrid.observe(t0 + 7, 2048, 48000, (t0 + 7) * 1'000'000);
    EXPECT_EQ(0, regrid.us());

    // The deadline keeps it as margin, up to 5 ms.
    ReaderState reader { 3840, 0, 256, 48000, 3000 };
    // The fifth value is the lateness in microseconds; the other four are equal, so the deadlines
    // differ by the margin alone.
    ReaderState onTime { 3840, 0, 256, 48000, 0 };
    ReaderState stalled { 3840, 0, 256, 48000, 50000 };
    EXPECT_EQ(livemic::usUntilPlayoutRunsShort(onTime) - 3000, livemic::usUntilPlayoutRunsShort(reader));
    EXPECT_EQ(livemic::usUntilPlayoutRunsShort(onTime) - 5000, livemic::usUntilPlayoutRunsShort(stalled));
}
