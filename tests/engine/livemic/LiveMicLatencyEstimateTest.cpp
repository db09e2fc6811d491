#include "livemic/LiveMicLatencyEstimate.h"

#include <gtest/gtest.h>

#include <functional>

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
