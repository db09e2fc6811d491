#include "livemic/LiveMicJitterBuffer.h"
#include "livemic/LiveMicLatencyEstimate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace
{
constexpr uint64_t kMs = 1'000'000;

/** 200 packets of 20 ms: packet n arrives at start + n x 20 ms + delay(n), is written
    wait(n) ms later with ahead(n) frames before it. */
std::optional<int> run(const std::function<uint64_t(int)>& delayMs, const std::function<uint64_t(int)>& waitMs,
                       const std::function<uint64_t(int)>& ahead)
{
    LiveMicLatencyEstimate e;
    e.reset(20);
    const uint64_t start = 5'000'000 * kMs;
    for (int n = 0; n < 200; ++n)
    {
        const int64_t seq = 1000 + n;
        const uint64_t arrival = start + static_cast<uint64_t>(n) * 20 * kMs + delayMs(n) * kMs;
        e.arrived(seq, arrival);
        e.written(seq, arrival, arrival + waitMs(n) * kMs, ahead(n));
    }
    return e.ms();
}
} // namespace

TEST(LiveMicLatencyEstimate, AddsTransitWaitAndTheAudioAheadOnce)
{
    auto none = [](int) -> uint64_t { return 0; };
    auto frames = [](uint64_t f) { return [f](int) { return f; }; };
    struct Case
    {
        const char* name;
        std::function<uint64_t(int)> delay, wait, ahead;
        int expected;
    };
    const std::vector<Case> cases = {
        { "clean link: the audio ahead only", none, none, frames(3360), 70 },
        { "a fixed link delay cannot be seen", [](int) -> uint64_t { return 30; }, none, frames(3360), 70 },
        { "every other packet 10 ms late", [](int n) -> uint64_t { return n % 2 ? 10 : 0; }, none, frames(1440),
          35 },
        { "held 20 ms in the jitter buffer", none, [](int) -> uint64_t { return 20; }, frames(1440), 50 },
        { "nothing ahead", none, none, frames(0), 0 },
    };
    for (const auto& c : cases)
    {
        const auto ms = run(c.delay, c.wait, c.ahead);
        ASSERT_TRUE(ms.has_value()) << c.name;
        EXPECT_NEAR(c.expected, *ms, 1) << c.name;
    }
}

TEST(LiveMicLatencyEstimate, NothingBeforeTheFirstWrittenPacketAndAfterAReset)
{
    LiveMicLatencyEstimate e;
    e.reset(10);
    EXPECT_FALSE(e.ms().has_value());
    e.arrived(1, 1000 * kMs);
    EXPECT_FALSE(e.ms().has_value());
    e.written(1, 1000 * kMs, 1000 * kMs, 480);
    EXPECT_EQ(10, e.ms());
    e.reset(10);
    EXPECT_FALSE(e.ms().has_value());
}

TEST(LiveMicLatencyEstimate, FollowsAClockThatDrifts)
{
    // The phone's clock 0.3 % slow: its packets come 0.06 ms later each time. The recent
    // minimum moves along, so the estimate stays near the audio ahead instead of growing.
    LiveMicLatencyEstimate e;
    e.reset(20);
    uint64_t arrival = 1'000'000 * kMs;
    for (int n = 0; n < 3000; ++n) // 60 s
    {
        arrival += 20 * kMs + 60'000;
        e.arrived(n, arrival);
        e.written(n, arrival, arrival, 1440);
    }
    ASSERT_TRUE(e.ms().has_value());
    EXPECT_LE(*e.ms(), 30 + 7);
}

TEST(LiveMicLatencyEstimate, AnySequenceOfNumbersKeepsTheEstimateMeaningful)
{
    // A sender may number its packets as it likes. Each case's numbers arrive one every
    // 20 ms with 30 ms of audio ahead of each; the 32-bit ones go through the jitter
    // buffer's unwrapping, as the receiver gives them. After the numbers under test, 200
    // packets of a steady stream follow from the last number: the estimate must be that
    // stream's again, and it must stay within reach of it all along (no overflow, no
    // transit made of the distance between two numbers).
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case
    {
        const char* name;
        std::function<std::vector<uint32_t>()> wire; // 32-bit numbers, unwrapped by the jitter buffer
        std::vector<int64_t> unwrapped;              // or numbers handed over as they are
    };
    auto wraps = [] {
        std::vector<uint32_t> out;
        for (uint32_t s = 0xFFFFFF00u; out.size() < 512; ++s)
            out.push_back(s);
        return out;
    };
    auto everyOtherJumps = [] {
        // Every other packet 2^31 - 1 ahead of the last: the numbering the issue found
        // overflowing after some hundreds of packets.
        std::vector<uint32_t> out;
        uint32_t s = 7;
        for (int i = 0; i < 4000; ++i)
        {
            s += i % 2 ? 0x7FFFFFFFu : 1u;
            out.push_back(s);
        }
        return out;
    };
    auto nothing = [] { return std::vector<uint32_t> {}; };
    const std::vector<Case> cases = {
        { "through the 32-bit wrap", wraps, {} },
        { "every other packet half the number space ahead", everyOtherJumps, {} },
        { "the largest numbers", nothing, { kMax - 3, kMax - 2, kMax - 1, kMax } },
        { "from the largest to the smallest and back", nothing, { kMax, kMin, kMax, kMin, 0, kMin + 1, kMax } },
        { "back by 2^40 packets", nothing, { 1000, 1001, 1002, 1002 - (int64_t { 1 } << 40) } },
        { "ahead by a minute of packets", nothing, { 1000, 1001, 1002, 1002 + 3000 } },
        { "ahead by a second of packets", nothing, { 1000, 1001, 1002, 1002 + 50 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LiveMicLatencyEstimate e;
        e.reset(20);
        LiveMicJitterBuffer order;
        uint64_t arrival = 9'000'000 * kMs;
        int worst = 0;
        auto feed = [&](int64_t seq) {
            arrival += 20 * kMs;
            e.arrived(seq, arrival);
            e.written(seq, arrival, arrival, 1440);
            const auto ms = e.ms();
            ASSERT_TRUE(ms.has_value());
            worst = std::max(worst, std::abs(*ms - 30));
        };
        std::vector<int64_t> numbers = c.unwrapped;
        for (const uint32_t s : c.wire())
        {
            if (order.insert(s, { 0.0f }) == LiveMicJitterBuffer::Insert::queued)
                numbers.push_back(order.lastQueued());
            order.clear();
        }
        ASSERT_FALSE(numbers.empty());
        for (const int64_t seq : numbers)
            feed(seq);
        // The steady stream after it (wrapping like any int64 counter would not: the
        // numbers step on from the last one, modulo nothing).
        int64_t seq = numbers.back();
        for (int n = 0; n < 200; ++n)
        {
            seq = seq == kMax ? kMin : seq + 1;
            feed(seq);
        }
        ASSERT_TRUE(e.ms().has_value());
        EXPECT_NEAR(30, *e.ms(), 1);
        // A jump of a second is a second of transit for the packets it lands on, smoothed;
        // nothing reads as more than the second itself.
        EXPECT_LE(worst, 1000);
    }
}
