// The Live Mic monitor source as hosts call it at high rates, in simulated time
// (CallPatternPlay.h): 512-frame calls, random sizes of 1 to 4096 frames, 1024-frame cycles
// mostly split and one in fifty split, at 88.2, 96 and 192 kHz, each against the same run's
// 48 kHz host in 512-frame calls. The later calls of a split cycle start early against the
// cycle's timeline; a host line fitted to every call took them for the clock, learnt the
// writer hundreds to thousands of ppm off and spliced to undo the latency that left. And at
// 192 kHz, where the converter's halfband stage holds output frames ahead, a call short
// enough to need no new input from the ring played silence instead (random and split calls:
// 5000 ppm RMS wow, windows near 0 dB THD+N).

#include "CallPatternPlay.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace callpatterntest
{
using qvtest::CallPattern;
using qvtest::CallPatternPlay;

constexpr CallPattern allPatterns[] { CallPattern::plain, CallPattern::random, CallPattern::mostlySplit,
                                      CallPattern::splitOneInFifty };

struct Played
{
    CallPatternPlay play;
    qvtest::ToneSteadiness from1s;   // figures from 1 s on
    qvtest::ToneSteadiness from15s;
};

/** Plays each, four at a time (simulated time: the machine's load changes nothing), each in
    a private folder of its own, and measures it. */
void playAll(std::vector<Played>& cases)
{
    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getChildFile("qv-patterns-" + juce::Uuid().toDashedString());
    ::mkdir(folder.getFullPathName().toRawUTF8(), 0700);
    std::atomic<size_t> next { 0 };
    std::vector<std::thread> workers;
    for (int j = 0; j < 4; ++j)
        workers.emplace_back([&, j] {
            const auto own = folder.getChildFile("ring" + juce::String(j));
            for (size_t k; (k = next.fetch_add(1)) < cases.size();)
            {
                auto& c = cases[k];
                c.play.play(own.getChildFile("LiveMicRingBuffer"));
                if (! c.play.mapped)
                    continue;
                c.from1s = qvtest::measureSteadiness(c.play.outFrom(1.0), c.play.rate, c.play.toneHz());
                c.from15s = qvtest::measureSteadiness(c.play.outFrom(15.0), c.play.rate, c.play.toneHz());
                c.play.out = {}; // measured
            }
        });
    for (auto& w : workers)
        w.join();
    folder.deleteRecursively();
}

/** The reference first, then every high rate in every pattern. */
std::vector<Played> casesFor(double lateUs, double seconds, unsigned seed)
{
    std::vector<Played> cases;
    const auto add = [&](double rate, CallPattern pattern) {
        Played p;
        p.play.rate = rate;
        p.play.pattern = pattern;
        p.play.seed = seed;
        p.play.seconds = seconds;
        p.play.lateUs = lateUs;
        cases.push_back(std::move(p));
    };
    add(48000.0, CallPattern::plain);
    for (const double rate : { 88200.0, 96000.0, 192000.0 })
        for (const auto pattern : allPatterns)
            add(rate, pattern);
    return cases;
}

/** figure at most max(2 x, +0.5 ppm) the reference's. */
bool withinWowTarget(double figure, double reference)
{
    return figure <= std::max(2.0 * reference, reference + 0.5);
}

/** No more splices or underruns than allowed, nothing trimmed, and the learnt clock
    difference within differencePpm of the true one from 5 s on. */
void expectNoRepairs(const Played& c, uint64_t splices, uint64_t underruns, double differencePpm)
{
    EXPECT_LE(c.play.splices, splices);
    EXPECT_LE(c.play.underruns, underruns);
    EXPECT_EQ(c.play.trims, 0u);
    EXPECT_GE(c.play.leastDifferenceError, -differencePpm) << "ppm, the learnt clock difference from 5 s on";
    EXPECT_LE(c.play.mostDifferenceError, differencePpm) << "ppm, the learnt clock difference from 5 s on";
}

/** The wow from 1 s on within the target against the reference's. */
void expectWowWithinTarget(const Played& c, const Played& ref)
{
    EXPECT_PRED2(withinWowTarget, c.from1s.wowRmsPpm, ref.from1s.wowRmsPpm) << "wow RMS ppm";
    EXPECT_PRED2(withinWowTarget, c.from1s.wowPeakPpm, ref.from1s.wowPeakPpm) << "wow peak ppm";
}

testing::Message nameOf(const CallPatternPlay& play)
{
    return testing::Message() << play.rate << " Hz, " << qvtest::callPatternName(play.pattern) << ", cycles up to "
                              << play.lateUs << " us late";
}
} // namespace callpatterntest

TEST(LiveMicCallPatterns, EveryPatternAtHighRatesPlaysAsSteadilyAsTheReference)
{
    // Cycles that start on time: the target in full, 20 s from 1 s on against the reference.
    // (A host line of every call learnt the writer up to 5000 ppm off (20 at 192 kHz) with
    // one cycle in fifty split, spliced 5 to 12 times and held windows at -20 to -32 dB;
    // mostly split cycles gave 3-11 ppm RMS and 30-100 ppm peak wow; and where a block was a
    // whole number of ring frames, at 96 and 192 kHz, the level measured from the frames the
    // converter had taken sat a frame off for seconds, then stepped: 0.27 ppm RMS, 2.2 ppm
    // peak, THD+N -85 dB.)
    using namespace callpatterntest;
    auto cases = casesFor(0.0, 20.0, 46);
    playAll(cases);
    const auto& ref = cases.front();
    ASSERT_TRUE(ref.play.mapped);
    for (const auto& c : cases)
    {
        if (&c == &ref)
            continue;
        SCOPED_TRACE(nameOf(c.play));
        ASSERT_TRUE(c.play.mapped);
        expectNoRepairs(c, ref.play.splices, ref.play.underruns, 1.0);
        expectWowWithinTarget(c, ref);
        // Window by window (the last, partial, one of either may be missing).
        const auto windows = std::min(c.from1s.windowThdNDb.size(), ref.from1s.windowThdNDb.size());
        ASSERT_GE(windows, 185u);
        int beyond = 0;
        double firstBeyond = 0.0, worstOver = -400.0;
        for (size_t k = 0; k < windows; ++k)
        {
            const double over = c.from1s.windowThdNDb[k] - std::max(ref.from1s.windowThdNDb[k] + 3.0, -100.0);
            worstOver = std::max(worstOver, over);
            if (over > 0.0 && beyond++ == 0)
                firstBeyond = 1.0 + 0.1 * static_cast<double>(k);
        }
        EXPECT_EQ(beyond, 0) << "100 ms windows above max(the reference's + 3 dB, -100 dB), the first at " << firstBeyond
                             << " s, the worst " << worstOver << " dB above";
    }
}

TEST(LiveMicCallPatterns, CyclesThatStartLateStillTeachTheHostsClockWithoutASplice)
{
    // A busy machine's host: each cycle starts up to 150 us late. The learnt clock stays
    // within a few ppm from 5 s on whatever the call pattern, nothing is spliced, trimmed or
    // underrun, and the settled tone from 15 s on is clean. Where the cycles are 512 or 1024
    // frames, split or not, the wow is the reference's within the target. Random sizes are
    // held to what a split cycle did to a host line of every call (60-200 ppm RMS and
    // 1500-2200 peak), not to the target: a cycle every 23 ms on average at 88.2 kHz against
    // every 10.7 ms of the reference give the host's young line half the events to learn
    // from (over four seeds of 35 s, 1.0-1.1 ppm RMS and 10.4 peak at 88.2 and 96 kHz
    // against the reference's 0.22 and 1.6; here, 2.1-2.3 and 12-14 against 0.47 and 2.2).
    using namespace callpatterntest;
    auto cases = casesFor(150.0, 20.0, 47);
    playAll(cases);
    const auto& ref = cases.front();
    ASSERT_TRUE(ref.play.mapped);
    for (const auto& c : cases)
    {
        if (&c == &ref)
            continue;
        SCOPED_TRACE(nameOf(c.play));
        ASSERT_TRUE(c.play.mapped);
        expectNoRepairs(c, 0, 0, 5.0);
        EXPECT_LE(c.from15s.worstThdNDb, -110.0);
        if (c.play.pattern == CallPattern::random)
        {
            EXPECT_LE(c.from1s.wowRmsPpm, 6.0);
            EXPECT_LE(c.from1s.wowPeakPpm, 40.0);
        }
        else
        {
            expectWowWithinTarget(c, ref);
        }
    }
}

TEST(LiveMicCallPatterns, SplitCyclesOfAHostClockOffTheSteadyOneAreLearntAtItsRate)
{
    // The host's clock 300 ppm fast or slow against the steady clock the stamps and the
    // monitor read, the writer 100 ppm fast: the clock difference is learnt from the frames
    // the host consumes and the time its cycles start, split or not, within a ppm from 5 s.
    using namespace callpatterntest;
    std::vector<Played> cases;
    for (const double hostOffset : { 300.0e-6, -300.0e-6 })
        for (const auto pattern : { CallPattern::mostlySplit, CallPattern::splitOneInFifty })
            for (const double rate : { 88200.0, 192000.0 })
            {
                Played p;
                p.play.rate = rate;
                p.play.pattern = pattern;
                p.play.seed = 48;
                p.play.seconds = 16.0;
                p.play.lateUs = 20.0;
                p.play.offset = 100.0e-6;
                p.play.hostOffset = hostOffset;
                cases.push_back(std::move(p));
            }
    playAll(cases);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(nameOf(c.play) << ", the host " << c.play.hostOffset * 1e6 << " ppm");
        ASSERT_TRUE(c.play.mapped);
        EXPECT_EQ(c.play.splices, 0u);
        EXPECT_EQ(c.play.underruns, 0u);
        EXPECT_GE(c.play.leastDifferenceError, -1.0) << "ppm";
        EXPECT_LE(c.play.mostDifferenceError, 1.0) << "ppm";
        EXPECT_LE(c.from1s.wowRmsPpm, 0.5);
        EXPECT_LE(c.from15s.worstThdNDb, -110.0);
    }
}

TEST(LiveMicCallPatterns, ALowRateHostWhoseCallsVaryInSizeHoldsOneLatency)
{
    // At 44.1 and 48 kHz a call of 4096 frames takes more of the ring than the engine's
    // target holds: the latency leaves room for the largest call the host has made, and a
    // host whose calls vary from 1 to 4096 frames at random plays at one latency. (Room for
    // the call at hand moved the wanted latency by up to 1200 frames from one call to the
    // next: some 300 splices and 40 underruns in 35 s, 10000 ppm RMS wow.)
    using namespace callpatterntest;
    std::vector<Played> cases;
    for (const double rate : { 44100.0, 48000.0 })
    {
        Played p;
        p.play.rate = rate;
        p.play.pattern = CallPattern::random;
        p.play.seed = 46;
        p.play.seconds = 20.0;
        p.play.lateUs = 20.0;
        cases.push_back(std::move(p));
    }
    playAll(cases);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(nameOf(c.play));
        ASSERT_TRUE(c.play.mapped);
        EXPECT_EQ(c.play.splices, 0u);
        EXPECT_EQ(c.play.underruns, 0u);
        EXPECT_LE(c.from1s.wowRmsPpm, 1.0);
        EXPECT_LE(c.from1s.wowPeakPpm, 10.0);
        EXPECT_LE(c.from15s.worstThdNDb, -110.0);
    }
}
