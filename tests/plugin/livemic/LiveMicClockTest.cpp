// The Live Mic monitor's clock estimate and splices on their own: a delay-locked loop fed
// with events as the engine's stamps and a host's blocks give them (late, never early), and
// a splice of whole pitch periods taken out of or put into a tone.

#include "livemic/LiveMicSplicer.h"
#include "livemic/LiveMicTimeLock.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

namespace
{
constexpr double nominalNs = 1.0e9 / 48000.0;

/** Feeds a lock 20 ms packets of a clock running `offset` fast, each late by late(k) seconds. */
template <typename Late>
void feed(LiveMicTimeLock& lock, double fromSeconds, double toSeconds, double offset, Late late)
{
    const double periodSeconds = 960.0 / (48000.0 * (1.0 + offset));
    for (auto k = static_cast<int64_t>(std::ceil(fromSeconds / periodSeconds)); k * periodSeconds < toSeconds; ++k)
    {
        const double at = static_cast<double>(k) * periodSeconds + late(k);
        lock.add(960 * k, 1'000'000'000'000 + static_cast<int64_t>(std::llround(at * 1.0e9)), {});
    }
}

/** How late a link's packets come, in seconds: 10 +- 8 ms; the same for datagrams larger
    than the link's MTU, which arrive when the later of their two fragments does (a softer
    floor); 20 +- 15 ms with two fragments and one packet in 50 waited for 40 ms. */
double tenPlusMinusEight(std::mt19937& r)
{
    return 0.002 + std::uniform_real_distribution<double>(0.0, 0.016)(r);
}

double tenPlusMinusEightInTwoFragments(std::mt19937& r)
{
    std::uniform_real_distribution<double> jitter(0.0, 0.016);
    return 0.002 + std::max(jitter(r), jitter(r));
}

double lossyInTwoFragments(std::mt19937& r)
{
    std::uniform_real_distribution<double> wide(0.0, 0.030), share(0.0, 1.0);
    return 0.005 + std::max(wide(r), wide(r)) + (share(r) < 0.02 ? 0.04 : 0.0);
}

double learntOffset(const LiveMicTimeLock& lock)
{
    return nominalNs / lock.nsPerFrame() - 1.0;
}

/** A fresh lock fed a minute of a link's packets (a clock `offset` fast, each late by
    late(random) seconds): the learnt offset's largest error from 20 s on. */
double largestErrorFrom20s(double offset, unsigned seed, const std::function<double(std::mt19937&)>& late)
{
    std::mt19937 random(seed);
    LiveMicTimeLock lock;
    lock.reset(nominalNs);
    double worst = 0.0;
    for (int second = 0; second < 60; ++second)
    {
        feed(lock, second, second + 1.0, offset, [&](int64_t) { return late(random); });
        if (second >= 20)
            worst = std::max(worst, std::abs(learntOffset(lock) - offset));
    }
    return worst;
}
} // namespace

namespace
{
/** The mean of figure(offset, seed) over clocks 0 and +-500 ppm fast and eight seeds. */
double meanOverRuns(const std::function<double(double, unsigned)>& figure)
{
    double sum = 0.0;
    int runs = 0;
    for (const double offset : { 0.0, 500.0e-6, -500.0e-6 })
        for (unsigned seed = 1; seed <= 8; ++seed)
        {
            sum += figure(offset, seed);
            ++runs;
        }
    return sum / runs;
}
} // namespace

TEST(LiveMicTimeLock, LearnsAClockFromLateEventsWithinFifteenSeconds)
{
    struct Case
    {
        const char* name;
        double jitterSeconds; // events late by up to this, uniformly
        double within;        // the learnt offset after 15 s, against the true one
    };
    const Case cases[] = {
        { "a writer on its own clock (0.2 ms of wake-up lateness)", 0.0002, 2.0e-6 },
        { "a link of 10 +- 8 ms (2 to 18 ms late)", 0.016, 50.0e-6 },
    };
    for (const auto& c : cases)
        for (const double offset : { 0.0, 500.0e-6, -500.0e-6 })
        {
            SCOPED_TRACE(testing::Message() << c.name << ", " << offset * 1e6 << " ppm");
            std::mt19937 random(3);
            std::uniform_real_distribution<double> jitter(0.0, c.jitterSeconds);
            LiveMicTimeLock lock;
            lock.reset(nominalNs);
            feed(lock, 0.0, 15.0, offset, [&](int64_t) { return 0.002 + jitter(random); });
            EXPECT_NEAR(learntOffset(lock), offset, c.within);
            // The line runs along the earliest events, not their mean.
            const auto t = lock.timeOf(960.0 * 700);
            const double onTime = 700.0 * 960.0 / (48000.0 * (1.0 + offset)) * 1.0e9 + 1.0e12;
            EXPECT_NEAR(static_cast<double>(t.base) + t.offset - onTime, 2.0e6, c.jitterSeconds * 0.3e9 + 0.1e6) << "ns";
        }
}

TEST(LiveMicTimeLock, TheLearntRatioHoldsStillOnAJitteryLink)
{
    // Once learnt, a link's jitter must not move the ratio: every second from 20 s to 60 s
    // the learnt offset stays near the true one. A datagram larger than the link's MTU
    // arrives when the later of its fragments does, so its lateness has a softer floor.
    struct Case
    {
        const char* name;
        std::function<double(std::mt19937&)> late; // seconds
        double within;
    };
    const Case cases[] = {
        { "a writer on its own clock (0.2 ms of wake-up lateness)",
          [](std::mt19937& r) { return std::uniform_real_distribution<double>(0.0, 0.0002)(r); }, 0.5e-6 },
        { "10 +- 8 ms", tenPlusMinusEight, 10.0e-6 },
        { "10 +- 8 ms, two fragments", tenPlusMinusEightInTwoFragments, 80.0e-6 },
    };
    for (const auto& c : cases)
        for (const double offset : { 0.0, 500.0e-6, -500.0e-6 })
            for (const unsigned seed : { 1u, 2u, 3u })
            {
                SCOPED_TRACE(testing::Message() << c.name << ", " << offset * 1e6 << " ppm, seed " << seed);
                EXPECT_LE(largestErrorFrom20s(offset, seed, c.late), c.within) << "the learnt offset's largest error from 20 s on";
            }
}

TEST(LiveMicTimeLock, OnANoisyLinkTheRatioNeverRestsOnAFewLuckyEvents)
{
    // Where few events come near the link's least delay, the envelope's lower hull rests on
    // a handful of them and its slope jumped by hundreds of ppm as they came and went
    // (through the real engine: +515 ppm for 8 s on a lossy link, -262 ppm at 10 s on a
    // jittery one). Datagrams larger than the link's MTU arrive when the later of their two
    // fragments does: a soft floor. A link that now and then delivers a packet a
    // millisecond early: one event below every other, a corner of the hull. Over many runs
    // of such a link the learnt offset's largest error from 20 s to 60 s stays small on
    // average.
    struct Case
    {
        const char* name;
        std::function<double(std::mt19937&)> late; // seconds
        double meanWithin;
    };
    std::uniform_real_distribution<double> jitter(0.0, 0.016), share(0.0, 1.0);
    const Case cases[] = {
        { "10 +- 8 ms, two fragments", tenPlusMinusEightInTwoFragments, 25.0e-6 },
        { "20 +- 15 ms, two fragments, 2 % waited for 40 ms", lossyInTwoFragments, 60.0e-6 },
        { "10 +- 8 ms, one packet in 300 a millisecond early",
          [&](std::mt19937& r) { return share(r) < 1.0 / 300.0 ? 0.001 : 0.002 + jitter(r); }, 23.0e-6 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_LE(meanOverRuns([&](double offset, unsigned seed) { return largestErrorFrom20s(offset, seed, c.late); }), c.meanWithin)
            << "the mean of the learnt offset's largest errors from 20 s on";
    }
}

TEST(LiveMicTimeLock, AYoungClockOnAJitteryLinkStaysNearNominalWhileItsWritesSayLittle)
{
    // In its first seconds a 10 +- 8 ms link's writes tell the clock only to some 2000 ppm
    // (500 ppm after 3 s): a slope through a few envelope events or a young hull's edge lay
    // at the 0.5 % bound (through the real engine: a pitch 8 cents off for a second or two,
    // and a latency error left for the level to take back). From 1 s to 10 s, over many runs
    // of each link and clocks 500 ppm either way, the learnt offset's largest error stays
    // within 1500 ppm, and within 800 ppm on average (they were 2500 to 4000 ppm on average,
    // up to the 0.5 % bound).
    struct Case
    {
        const char* name;
        std::function<double(std::mt19937&)> late; // seconds
    };
    const Case cases[] = {
        { "10 +- 8 ms", tenPlusMinusEight },
        { "10 +- 8 ms, two fragments", tenPlusMinusEightInTwoFragments },
        { "20 +- 15 ms, two fragments, 2 % waited for 40 ms", lossyInTwoFragments },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const double mean = meanOverRuns([&](double offset, unsigned seed) {
            std::mt19937 random(seed);
            LiveMicTimeLock lock;
            lock.reset(nominalNs);
            double worst = 0.0;
            for (double at = 0.0; at < 10.0; at += 0.5)
            {
                feed(lock, at, at + 0.5, offset, [&](int64_t) { return c.late(random); });
                if (at + 0.5 >= 1.0)
                    worst = std::max(worst, std::abs(learntOffset(lock) - offset));
            }
            EXPECT_LE(worst, 1500.0e-6) << offset * 1e6 << " ppm, seed " << seed;
            return worst;
        });
        EXPECT_LE(mean, 800.0e-6) << "the mean of the learnt offset's largest errors from 1 s to 10 s";
    }
}

TEST(LiveMicTimeLock, AStallIsRefusedWithItsPeriodKept)
{
    LiveMicTimeLock lock;
    lock.reset(nominalNs);
    const double offset = 300.0e-6;
    feed(lock, 0.0, 30.0, offset, [](int64_t) { return 0.0; });
    const double learnt = learntOffset(lock);
    ASSERT_NEAR(learnt, offset, 2.0e-6);

    // 150 ms held, then in a burst: the line does not move.
    const auto before = lock.timeOf(960.0 * 2000);
    feed(lock, 30.0, 31.0, offset, [](int64_t k) {
        const double due = static_cast<double>(k) * 0.02 / (1.0 + 300.0e-6);
        return due < 30.15 ? 30.15 - due : 0.0;
    });
    const auto after = lock.timeOf(960.0 * 2000);
    EXPECT_NEAR(static_cast<double>(after.base - before.base) + after.offset - before.offset, 0.0, 50.0e3) << "ns";
    EXPECT_NEAR(learntOffset(lock), learnt, 1.0e-6);
}

TEST(LiveMicSplicer, TakesOutOrRepeatsWholePitchPeriodsAndCutsNearSilenceAsWanted)
{
    // A 997 Hz tone at -6 dBFS: the splice's shift is a whole number of its periods (48.14
    // frames), and the spliced tone carries on with its phase within 0.5 % of a period.
    const auto tone = [](double frame) { return 0.5 * std::sin(2.0 * std::numbers::pi * 997.0 * frame / 48000.0); };
    for (const auto direction : { LiveMicSplicer::Direction::remove, LiveMicSplicer::Direction::repeat })
    {
        SCOPED_TRACE(direction == LiveMicSplicer::Direction::remove ? "remove" : "repeat");
        LiveMicSplicer splicer;
        const double r = 10000.0; // the ring frame at window()[longestShift]
        for (int n = 0; n < LiveMicSplicer::windowFrames; ++n)
            splicer.window()[n] = static_cast<float>(tone(r - LiveMicSplicer::longestShift + n));
        const auto plan = splicer.choose(direction, 150, 200, 174);
        ASSERT_GT(plan.shift, 0);
        const double periods = plan.shift * 997.0 / 48000.0;
        EXPECT_NEAR(periods, std::round(periods), 0.01) << plan.shift << " frames";
        EXPECT_TRUE(plan.shift == 96 || plan.shift == 144) << plan.shift << ": two or three periods, within what is allowed";
        EXPECT_EQ(plan.crossFade, 200);

        // The block across the splice: the cross-fade, then the frames after the shift.
        const double from = direction == LiveMicSplicer::Direction::remove ? r + plan.shift : r - plan.shift;
        std::vector<float> block(4096);
        for (size_t n = 0; n < block.size(); ++n)
            block[n] = static_cast<float>(tone(from + static_cast<double>(n)));
        splicer.blend(plan, block.data(), block.size());
        std::vector<float> heard;
        for (int n = -256; n < 0; ++n)
            heard.push_back(static_cast<float>(tone(r + n)));
        heard.insert(heard.end(), block.begin(), block.end());
        // The tone goes on at its level with its phase moved by less than half a frame (what
        // a whole number of frames leaves of a period), and without a click: the fourth
        // difference stays that of the tone itself (1.45e-4).
        const auto beforeFit = qvtest::fitTone(heard.data(), 256, 997.0, 48000.0);
        const auto afterFit = qvtest::fitTone(heard.data() + 256 + 200, 2048, 997.0, 48000.0);
        const double moved = std::remainder(afterFit.phase - (beforeFit.phase + 2.0 * std::numbers::pi * 997.0 * 456.0 / 48000.0),
                                            2.0 * std::numbers::pi);
        EXPECT_LT(std::abs(moved), 2.0 * std::numbers::pi * 0.5 / (48000.0 / 997.0)) << "radians";
        EXPECT_NEAR(afterFit.amplitude, 0.5, 1.0e-4);
        EXPECT_LT(*std::max_element(heard.begin(), heard.end()), 0.5f + 1.0e-3f);
        EXPECT_GT(*std::max_element(heard.begin() + 256, heard.begin() + 256 + 200), 0.5f * 0.999f) << "a dip in the cross-fade";
        EXPECT_LT(qvtest::largestFourthDifference(heard), 2.0e-4) << "a click";
    }

    // Near-silence: any shift matches; the one wanted is taken (within the limits).
    LiveMicSplicer quiet;
    for (int n = 0; n < LiveMicSplicer::windowFrames; ++n)
        quiet.window()[n] = 1.0e-5f * static_cast<float>(n % 7);
    EXPECT_EQ(quiet.choose(LiveMicSplicer::Direction::remove, 200, 240).shift, 200);
    EXPECT_EQ(quiet.choose(LiveMicSplicer::Direction::remove, 20, 240).shift, LiveMicSplicer::shortestShift);
    EXPECT_EQ(quiet.choose(LiveMicSplicer::Direction::repeat, 1000, 240, 250).shift, 250);
    // No room for a cross-fade, or nothing as small as a splice may be: none.
    EXPECT_EQ(quiet.choose(LiveMicSplicer::Direction::remove, 200, 8).shift, 0);
    EXPECT_EQ(quiet.choose(LiveMicSplicer::Direction::remove, 200, 240, 50).shift, 0);
}
