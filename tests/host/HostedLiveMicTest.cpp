// Live Mic through the built bundle, loaded by path as a DAW loads it, from a ring the test
// writes itself in the engine's place (the bundle is a copy without its engine, so no other
// writer ever meets this ring): tones at the host's rate measured against what a studio
// accepts, after the steering has learnt the phone's clock; and in real time, the ring
// written and stamped as the engine writes it, a host at a high rate whose cycles are split
// into several calls.

#include "LiveMicIPC.h"
#include "HostCallPattern.h"
#include "PluginHost.h"
#include "TestRingWriter.h"
#include "ConvertedToneCheck.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <thread>
#include <vector>

using namespace qvtest;

namespace
{
/** A copy of the bundle without Contents/Helpers in this world's /tmp: the plug-in finds no
    engine to launch. */
juce::String bundleWithoutEngine()
{
    const juce::File source(QV_PLUGIN_BUNDLE);
    const auto copy = juce::File("/tmp/hosted-live-mic").getChildFile(source.getFileName());
    if (! copy.isDirectory())
    {
        if (! source.copyDirectoryTo(copy))
            return {};
        copy.getChildFile("Contents/Helpers").deleteRecursively();
    }
    return copy.getFullPathName();
}
} // namespace

TEST(HostedLiveMic, TonesFromThePhoneKeepPitchAndLevelWithoutImagesOrDistortion)
{
    const auto bundle = bundleWithoutEngine();
    ASSERT_TRUE(bundle.isNotEmpty());
    struct Case
    {
        double rate;
        double offset; // the phone's clock against the host's
    };
    // The ring's 48 kHz converted down to a 44.1 kHz host, and played at its own rate: a
    // 48 kHz host steers through the same converter.
    for (const Case c : { Case { 44100.0, 0.0005 }, Case { 48000.0, -0.0005 } })
    {
        constexpr int block = 512;
        TestRingWriter writer(LiveMicIPC::file());
        double levelAt1k = 0;
        for (const double hz : { 1000.0, 10000.0, 18000.0, 20000.0 })
        {
            SCOPED_TRACE(testing::Message() << c.rate << " Hz host, offset " << c.offset << ", " << hz << " Hz");
            juce::String error;
            auto plugin = loadPlugin(bundle, c.rate, block, error);
            ASSERT_NE(plugin, nullptr) << error;
            plugin->setPlayConfigDetails(2, 2, c.rate, block);
            plugin->prepareToPlay(c.rate, block);
            setComponentState(*plugin, wrapSettings("<QUORVIN_SETTINGS liveMicMonitor=\"1\" liveMicGainDb=\"0\"/>"));
            writer.start(static_cast<uint64_t>(hz));
            const auto tone = [hz](uint64_t f) {
                return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / 48000.0));
            };
            juce::AudioBuffer<float> buffer(2, block);
            juce::MidiBuffer midi;
            std::vector<float> out;
            // The engine's 20 ms packets, the host's blocks in simulated time: once the plug-in
            // reads, two and a half minutes for the steering to settle, then 65536 frames measured.
            const int settle = static_cast<int>(150.0 * c.rate / block);
            int reading = -1;
            const uint64_t readBefore = writer.ring().framesRead.load();
            for (int i = 0; out.size() < 65536; ++i)
            {
                writer.advance(block / c.rate, c.offset, tone, 960);
                buffer.clear();
                plugin->processBlock(buffer, midi);
                if (reading < 0 && writer.ring().framesRead.load() > readBefore)
                    reading = i;
                ASSERT_TRUE(reading >= 0 || i < 2000000) << "the plug-in never read the ring";
                if (reading >= 0 && i >= reading + settle)
                    for (int k = 0; k < block; ++k)
                        out.push_back(buffer.getSample(0, k));
            }
            out.resize(65536);
            EXPECT_EQ(writer.ring().underrunCount.load(), 0u);
            const double heard = hz * (1.0 + c.offset);
            const auto f = findTone(out, c.rate, heard, 0.2);
            EXPECT_NEAR(1200.0 * std::log2(f.hz / heard), 0.0, 0.1) << "cents";
            EXPECT_LE(largestLineDb(out, c.rate, f.hz, 20.0, c.rate / 2.0), convertedImageBoundDb) << "image or alias";
            if (hz == 1000.0)
            {
                // THD+N with the tone fitted afresh in each 8192-frame stretch, the worst counted.
                double worst = -400.0;
                for (size_t at = 0; at + 8192 <= out.size(); at += 8192)
                    worst = std::max(worst, findTone(std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(at),
                                                                         out.begin() + static_cast<std::ptrdiff_t>(at + 8192)),
                                                      c.rate, f.hz, 0.05)
                                                .residualDb);
                EXPECT_LE(worst, -90.0) << "THD+N";
                levelAt1k = f.amplitude;
                EXPECT_NEAR(levelAt1k, 0.5, 0.001);
            }
            else
                EXPECT_NEAR(dB(f.amplitude / levelAt1k), 0.0, 0.1) << "level against 1 kHz";
            plugin->releaseResources();
        }
        writer.stop();
    }
}

namespace
{
/** What one real-time run of a split-cycle host gave, from measuredFrom on. */
struct SplitRun
{
    bool loaded = false;
    uint64_t underruns = 0;
    double wowRmsPpm = 0.0, wowPeakPpm = 0.0, worstThdNDb = 0.0;
    double latestCycleMs = 0.0; // how late the host's latest cycle started

    bool within() const { return loaded && underruns == 0 && wowPeakPpm <= 150.0 && worstThdNDb <= -55.0; }

    /** The machine held the host up: a cycle from measuredFrom on started more than
        heldUpMs late, half of what the ring's target (80 ms) buffers. */
    static constexpr double heldUpMs = 40.0;
    bool heldUp() const { return latestCycleMs > heldUpMs; }
};

/** The bundle at `rate`, its 1024-frame cycles due on the steady clock and called as
    `pattern` splits them, the ring written in real time as the engine writes it. */
SplitRun playSplitCycles(const juce::String& bundle, double rate, CallPattern pattern)
{
    constexpr int cycle = 1024;
    constexpr double seconds = 12.0, measuredFrom = 4.0;
    SplitRun run;
    TestRingWriter writer(LiveMicIPC::file());
    juce::String error;
    auto plugin = loadPlugin(bundle, rate, cycle, error);
    if (plugin == nullptr)
    {
        ADD_FAILURE() << error;
        return run;
    }
    run.loaded = true;
    plugin->setPlayConfigDetails(2, 2, rate, cycle);
    plugin->prepareToPlay(rate, cycle);
    setComponentState(*plugin, wrapSettings("<QUORVIN_SETTINGS liveMicMonitor=\"1\" liveMicGainDb=\"0\"/>"));
    writer.start(static_cast<uint64_t>(rate));
    HostCallPattern calls(pattern, 54);
    juce::AudioBuffer<float> buffer(2, cycle);
    juce::MidiBuffer midi;
    std::vector<float> out;
    out.reserve(static_cast<size_t>(seconds * rate) + cycle);
    {
        PacedRingWriter engine(writer, [](uint64_t f) {
            return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(f) / 48000.0));
        });
        // The writer's first packets before the host's first cycle.
        const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (out.size() < static_cast<size_t>(seconds * rate))
        {
            const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(1.0e9 * static_cast<double>(out.size()) / rate));
            std::this_thread::sleep_until(due);
            if (out.size() >= static_cast<size_t>(measuredFrom * rate))
                run.latestCycleMs = std::max(run.latestCycleMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
            for (const int n : calls.nextCycle())
            {
                buffer.setSize(2, n, false, false, true);
                buffer.clear();
                plugin->processBlock(buffer, midi);
                out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + n);
            }
        }
    }
    writer.stop();
    plugin->releaseResources();
    run.underruns = writer.ring().underrunCount.load();
    const auto f = measureSteadiness(std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(measuredFrom * rate), out.end()), rate, 997.0);
    run.wowRmsPpm = f.wowRmsPpm;
    run.wowPeakPpm = f.wowPeakPpm;
    run.worstThdNDb = f.worstThdNDb;
    return run;
}
} // namespace

TEST(HostedLiveMic, SplitCyclesAtHighRatesPlayWithoutASpliceOrABentPitchInRealTime)
{
    // The host's cycles of 1024 frames fall due on the steady clock; one in fifty is played
    // as two calls, or nine in ten as two to four, one straight after the other, as a host
    // that splits its cycles at automation or loop points calls. The engine's 20 ms packets
    // are stamped as it stamps them. A monitor that took each call for a start of the host's
    // clock learnt the writer's clock hundreds to thousands of ppm off and spliced to take
    // back the latency that left: from 4 s on, with one cycle in fifty split, 35-166 ppm RMS
    // wow, 1240-2060 ppm peak and 100 ms windows at -39 dB THD+N. Now they play as a host
    // that never splits: real time's own wake-ups, here and on a busy machine (cycles up to
    // 30 ms late), give 1-11 ppm RMS, 3-27 ppm peak and -70 to -90 dB in the worst window,
    // at 48 kHz in 512-frame calls as at these rates and patterns. The bounds on the peak
    // and the worst window lie between the two (the RMS of a busy run comes too close to
    // the old one's to tell them apart). A run that missed while the machine held it up (a
    // cycle more than 40 ms late: once in a dozen beside other tests) is taken again, once.
    const auto bundle = bundleWithoutEngine();
    ASSERT_TRUE(bundle.isNotEmpty());
    struct Case
    {
        double rate;
        CallPattern pattern;
    };
    for (const Case c : { Case { 88200.0, CallPattern::splitOneInFifty }, Case { 96000.0, CallPattern::splitOneInFifty },
                          Case { 192000.0, CallPattern::mostlySplit } })
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz host, " << callPatternName(c.pattern));
        SplitRun run;
        // Taken again only when it missed and the machine visibly held it up.
        for (int attempt = 0; attempt < 2 && (attempt == 0 || (! run.within() && run.heldUp())); ++attempt)
        {
            run = playSplitCycles(bundle, c.rate, c.pattern);
            ASSERT_TRUE(run.loaded);
            std::printf("%.0f Hz, %s, run %d: %.2f ppm RMS, %.2f ppm peak, worst THD+N %.1f dB, %llu underruns, "
                        "the latest cycle %.2f ms late\n",
                        c.rate, callPatternName(c.pattern), attempt + 1, run.wowRmsPpm, run.wowPeakPpm, run.worstThdNDb,
                        static_cast<unsigned long long>(run.underruns), run.latestCycleMs);
        }
        EXPECT_EQ(run.underruns, 0u);
        EXPECT_LE(run.wowPeakPpm, 150.0) << "wow and flutter peak, ppm";
        EXPECT_LE(run.worstThdNDb, -55.0) << "THD+N in the worst 100 ms window";
    }
}
