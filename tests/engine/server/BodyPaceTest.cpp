// The time a request body may take: the control deadline, the upload's minimum rate and when a
// body counts as behind it. Time is given, never read from the clock.

#include "server/BodyPace.h"

#include <gtest/gtest.h>

namespace
{
using namespace std::chrono_literals;
using Clock = BodyPace::Clock;

BodyPace::Rules rules()
{
    BodyPace::Rules r;
    r.controlDeadline = 10s;
    r.uploadWindow = 30s;
    r.minimumRate = 16 * 1024;
    r.grace = 1s;
    return r;
}

const Clock::time_point t0 = Clock::time_point(1000s);

TEST(BodyPace, ControlBodyHasADeadlineFromItsFirstByte)
{
    BodyPace pace(rules());
    pace.begin(t0, 0);
    EXPECT_EQ(Clock::time_point::max(), pace.cutOff()); // the read time-out waits for the first byte
    pace.add(1, t0 + 3s);
    EXPECT_EQ(t0 + 13s, pace.cutOff());
    pace.add(64 * 1024, t0 + 5s); // keeping the rate does not move the deadline
    EXPECT_EQ(t0 + 13s, pace.cutOff());

    BodyPace withHead(rules());
    withHead.begin(t0, 10); // body bytes arrived with the head
    EXPECT_EQ(t0 + 10s, withHead.cutOff());
}

TEST(BodyPace, UploadIsCutAWindowBehindTheRate)
{
    struct Case
    {
        const char* name;
        uint64_t bytesPerSecond;
        bool cut; // within ten minutes
    } cases[] = {
        { "stalled", 0, true },
        { "a quarter of the rate", 4 * 1024, true },
        { "just under the rate", 15 * 1024, true },
        { "at the rate", 16 * 1024, false },
        { "just above the rate", 17 * 1024, false },
        { "a phone on poor Wi-Fi", 200 * 1024, false },
    };
    for (const auto& c : cases)
    {
        BodyPace pace(rules());
        pace.begin(t0, 0);
        pace.treatAsUpload();
        bool cut = false;
        for (auto t = t0 + 1s; t <= t0 + 600s && !cut; t += 1s)
        {
            pace.add(c.bytesPerSecond, t);
            cut = pace.cutOff() <= t;
        }
        EXPECT_EQ(c.cut, cut) << c.name;
    }

    BodyPace stalled(rules());
    stalled.begin(t0, 0);
    stalled.treatAsUpload();
    EXPECT_EQ(t0 + 31s, stalled.cutOff()); // the grace, then a whole window
}

TEST(BodyPace, BankedTimeIsAtMostOneWindow)
{
    BodyPace pace(rules());
    pace.begin(t0, 0);
    pace.treatAsUpload();
    pace.add(1u << 30, t0 + 1s); // 1 GiB at once pays for hours, but only a window is banked
    EXPECT_EQ(t0 + 1s + 30s + 30s, pace.cutOff());
    EXPECT_FALSE(pace.isBehind(t0 + 30s));
    EXPECT_TRUE(pace.isBehind(t0 + 32s));
}

TEST(BodyPace, BehindTheRateOnlyWhileTheBodyArrives)
{
    BodyPace pace(rules());
    EXPECT_FALSE(pace.isBehind(t0));
    pace.begin(t0, 0);
    EXPECT_FALSE(pace.isBehind(t0 + 999ms)); // the grace of a body that has just begun
    EXPECT_TRUE(pace.isBehind(t0 + 1001ms));
    pace.add(16 * 1024, t0 + 1001ms);       // a second's worth catches up
    EXPECT_FALSE(pace.isBehind(t0 + 1500ms));
    EXPECT_TRUE(pace.isBehind(t0 + 2500ms));
    pace.end();
    EXPECT_FALSE(pace.isBehind(t0 + 60s)); // a body read to its end holds its place
}
} // namespace
