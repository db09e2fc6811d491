/*
 * Checks a budget of concealment frames that starts full at 9600 (200 ms) and refills with time.
 * Each case resets a fresh budget and spends from it in order. A last budget, emptied first,
 * checks the wait that nsUntil reports.
 */
#include "livemic/LiveMicConcealBudget.h"

#include <gtest/gtest.h>

#include <vector>

TEST(LiveMicConcealBudget, ConcealmentNeverRunsAheadOfTime)
{
    constexpr uint64_t kMs = 1'000'000;
    struct Spend
    {
        uint64_t atMs;
        size_t frames;
        bool granted;
    };
    struct Case
    {
        const char* name;
        std::vector<Spend> spends;
    };
    // A refused spend takes nothing: 10 ms bring 480 frames, so 481 is refused and 480 is still
    // granted.
    const std::vector<Case> cases = {
        { "a burst of 200 ms, then no more", { { 0, 4800, true }, { 0, 4800, true }, { 0, 1, false } } },
        { "refilled at 48 frames a millisecond", { { 0, 9600, true }, { 10, 481, false }, { 10, 480, true } } },
        { "never beyond 200 ms", { { 0, 9600, true }, { 60000, 9600, true }, { 60000, 1, false } } },
        { "more than the most is never granted", { { 5000, 9601, false }, { 5000, 9600, true } } },
        { "a clock that goes back adds nothing", { { 100, 9600, true }, { 50, 1, false }, { 101, 48, true } } },
    };
    for (const auto& c : cases)
    {
        LiveMicConcealBudget budget;
        budget.reset(1000 * kMs);
        for (const auto& s : c.spends)
            EXPECT_EQ(s.granted, budget.spend(s.frames, (1000 + s.atMs) * kMs)) << c.name << " at " << s.atMs << " ms";
    }

    LiveMicConcealBudget budget;
    budget.reset(0);
    ASSERT_TRUE(budget.spend(9600, 0));
    EXPECT_NEAR(20.0 * kMs, static_cast<double>(budget.nsUntil(960, 0)), 1000.0);
    EXPECT_EQ(0u, budget.nsUntil(960, 20 * kMs + 1000));
    // 9601 frames exceed the most the budget can hold, so no wait would be long enough.
    EXPECT_EQ(UINT64_MAX, budget.nsUntil(9601, 0));
}
