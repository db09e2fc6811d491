// The processor's audio callback with the Live Mic ring streaming and the cue on, in its
// own ring folder: the monitor added after the pass-through with its one-block fade, the
// cue carrying only the input, blocks longer than its buffer, and no allocation or lock on the way.

#include "processor/PluginProcessor.h"
#include "LiveMicIPC.h"
#include "MusicCueIPC.h"
#include "RealtimeProbe.h"
#include "HostileSamples.h"
#include "TestRingWriter.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace
{
/** A processor at 48 kHz, 480-frame blocks, with the ring streaming a constant. */
struct Streaming
{
    static constexpr int block = 480;
    static constexpr float level = 0.25f;
    qvtest::TestRingWriter writer { LiveMicIPC::file() };
    std::unique_ptr<QuorvinPluginAudioProcessor> p = std::make_unique<QuorvinPluginAudioProcessor>();
    juce::MidiBuffer midi;

    Streaming(bool monitor = true)
    {
        p->liveMic.monitor.store(monitor);
        p->liveMic.setGainDb(0.0f);
        p->setRateAndBufferSizeDetails(48000.0, block);
        p->prepareToPlay(48000.0, block);
        EXPECT_TRUE(qvtest::waitFor([&] { return p->liveMic.header.load() != nullptr && p->cueTap.block.load() != nullptr; }));
        writer.start(1);
    }

    /** Input: a distinct ramp per block and channel, with some denormal samples. */
    static juce::AudioBuffer<float> input(int blockNumber, int frames = block)
    {
        juce::AudioBuffer<float> b(2, frames);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
                b.setSample(c, i, i % 37 == 5 ? 3.0e-40f : 0.001f * static_cast<float>((blockNumber * 7 + c * 3 + i) % 200) - 0.1f);
        return b;
    }

    /** A block as it went in and as it came out. */
    struct Processed
    {
        juce::AudioBuffer<float> in, out;
    };

    /** Processes block blockNumber of the input; what it fed is kept as it was, so that the
        checks compare with those very samples, never with a second computation of them. */
    Processed process(int blockNumber, int frames = block)
    {
        writer.write(static_cast<uint64_t>(frames), [](uint64_t) { return level; });
        Processed b { input(blockNumber, frames), {} };
        b.out = b.in;
        p->processBlock(b.out, midi);
        return b;
    }
};
} // namespace

TEST(LiveMicMix, MonitorIsAddedAfterThePassThroughAndTheCueCarriesOnlyTheInput)
{
    Streaming s;
    s.p->cueTap.setEnabled(true);
    int n = 0;
    for (; n < 40; ++n)
        s.process(n);
    const uint64_t before = s.p->cueTap.block.load()->writeIndex;
    const auto [in, out] = s.process(n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < Streaming::block; ++i)
            ASSERT_NEAR(out.getSample(c, i), in.getSample(c, i) + Streaming::level, 1e-6f) << c << " " << i;

    const auto* block = s.p->cueTap.block.load();
    ASSERT_EQ(block->writeIndex, before + 1);
    const auto& slot = block->slots[before % CueIPC::kSlotCount];
    for (int i = 0; i < Streaming::block; ++i)
    {
        ASSERT_EQ(slot.samples[2 * i], in.getSample(0, i));
        ASSERT_EQ(slot.samples[2 * i + 1], in.getSample(1, i));
    }

    // The session stops: one more block fades the last monitor value out, then pass-through only.
    s.writer.stop();
    const auto [fadingIn, fading] = s.process(++n);
    EXPECT_NEAR(fading.getSample(0, 0), fadingIn.getSample(0, 0) + Streaming::level * (1.0f - 1.0f / 480.0f), 1e-6f);
    EXPECT_EQ(fading.getSample(0, 479), fadingIn.getSample(0, 479));
    const auto [afterIn, after] = s.process(++n);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(std::memcmp(after.getReadPointer(c), afterIn.getReadPointer(c), sizeof(float) * Streaming::block), 0);
}

TEST(LiveMicMix, ARingHoldingNaNAndInfinityLeavesTheOutputFinite)
{
    Streaming s;
    s.p->liveMic.safe.store(false);
    s.p->liveMic.setGainDb(12.0f);
    const auto hostile = [](uint64_t f) { return qvtest::hostileEvery(f, 5, Streaming::level); };
    int monitored = 0;
    for (int n = 0; n < 60; ++n)
    {
        s.writer.write(Streaming::block, hostile);
        const auto in = Streaming::input(n);
        auto out = in;
        s.p->processBlock(out, s.midi);
        bool bounded = true;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < Streaming::block; ++i)
            {
                const float added = out.getSample(c, i) - in.getSample(c, i);
                bounded = bounded && std::isfinite(out.getSample(c, i)) && std::abs(added) <= 1.0f + 1e-6f;
            }
        ASSERT_TRUE(bounded) << "block " << n;
        monitored += out.getSample(0, 1) != in.getSample(0, 1) ? 1 : 0;
    }
    EXPECT_GT(monitored, 40);
}

TEST(LiveMicMix, OfflineBlocksPassTheInputBitForBitLeaveTheRingAloneAndRealTimeFadesBackIn)
{
    Streaming s;
    int n = 0;
    for (; n < 40; ++n)
        s.process(n);
    const auto& ring = s.writer.ring();
    const uint64_t readIndex = ring.readIndex.load(), lastRead = ring.lastReadMs.load(), framesRead = ring.framesRead.load();

    // A bounce: the host renders offline while the engine writes on.
    s.p->setNonRealtime(true);
    for (int i = 0; i < 150; ++i, ++n)
    {
        const auto [in, out] = s.process(n);
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(std::memcmp(out.getReadPointer(c), in.getReadPointer(c), sizeof(float) * Streaming::block), 0) << "block " << i;
    }
    EXPECT_EQ(ring.readIndex.load(), readIndex);
    EXPECT_EQ(ring.lastReadMs.load(), lastRead);
    EXPECT_EQ(ring.framesRead.load(), framesRead);

    // Real time again: the monitor comes back from silence over its 50 ms fade.
    s.p->setNonRealtime(false);
    std::vector<float> added;
    for (int i = 0; i < 12; ++i, ++n)
    {
        const auto [in, out] = s.process(n);
        for (int k = 0; k < Streaming::block; ++k)
            added.push_back(out.getSample(0, k) - in.getSample(0, k));
    }
    bool fades = true;
    for (size_t k = 0; k < added.size(); ++k)
        fades = fades && std::abs(added[k]) <= Streaming::level * static_cast<float>(k + 1) / 2400.0f + 1e-5f;
    EXPECT_TRUE(fades);
    EXPECT_NEAR(added.back(), Streaming::level, 1e-5f);
    EXPECT_GT(ring.readIndex.load(), readIndex);
}

TEST(LiveMicMix, MonitorOffPassesTheInputBitForBit)
{
    Streaming s(false);
    for (int n = 0; n < 40; ++n)
    {
        const auto [in, out] = s.process(n);
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(std::memcmp(out.getReadPointer(c), in.getReadPointer(c), sizeof(float) * Streaming::block), 0);
    }
    EXPECT_EQ(s.writer.ring().readIndex.load(), 0u);
    EXPECT_GT(s.p->liveMic.peakDb.load(), -100.0f);
}

TEST(LiveMicMix, BlocksLongerThanTheMonitorsBufferPlayItThroughAndStillFeedTheCue)
{
    // Longer than the monitor's buffer, and than two of them: the block plays in pieces that
    // fit, every frame with the monitor added, and the cue gets all of its input.
    struct Case
    {
        int frames, slots; // the cue's 2048-frame slots: per piece of up to 32768 frames
    };
    for (const Case c : { Case { QuorvinPluginAudioProcessor::minimumScratchSamples + 1, 17 }, Case { 40000, 20 } })
    {
        SCOPED_TRACE(c.frames);
        Streaming s;
        s.p->cueTap.setEnabled(true);
        for (int n = 0; n < 40; ++n)
            s.process(n);
        const uint64_t before = s.p->cueTap.block.load()->writeIndex;
        const auto [in, out] = s.process(100, c.frames);
        EXPECT_FALSE(s.p->blockTooLarge.load());
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < c.frames; ++i)
                ASSERT_NEAR(out.getSample(ch, i), in.getSample(ch, i) + Streaming::level, 1e-5f) << ch << " " << i;
        EXPECT_EQ(s.writer.ring().underrunCount.load(), 0u);
        EXPECT_EQ(s.p->cueTap.block.load()->writeIndex, before + static_cast<uint64_t>(c.slots));
        // And the blocks after it go on as before.
        const auto [nextIn, next] = s.process(101);
        for (int i = 0; i < Streaming::block; ++i)
            ASSERT_NEAR(next.getSample(0, i), nextIn.getSample(0, i) + Streaming::level, 1e-5f) << i;
    }
}

TEST(LiveMicMix, CallbackNeitherAllocatesNorLocksWithMonitorAndCueOn)
{
    Streaming s;
    s.p->cueTap.setEnabled(true);
    for (int n = 0; n < 40; ++n)
        s.process(n);
    ASSERT_GT(s.writer.ring().framesRead.load(), 0u);
    auto buffer = Streaming::input(0);
    qvtest::rtprobe::arm();
    for (int n = 0; n < 200; ++n)
    {
        s.writer.write(Streaming::block, [](uint64_t) { return Streaming::level; });
        s.p->processBlock(buffer, s.midi);
        if (n % 100 == 0)
            CueIPC::storeRelease(s.p->cueTap.block.load()->readIndex, s.p->cueTap.block.load()->writeIndex);
        // A stretch rendered offline, and the resynchronisation after it.
        s.p->setNonRealtime(n >= 120 && n < 130);
    }
    // The session ends while the probe is armed: the fade block and the blocks after it.
    s.writer.stop();
    for (int n = 0; n < 5; ++n)
        s.p->processBlock(buffer, s.midi);
    const auto counts = qvtest::rtprobe::disarm();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.frees, 0u);
    EXPECT_EQ(counts.locks, 0u);
    EXPECT_GT(s.p->cueTap.block.load()->droppedBlocks, 0u);
}
