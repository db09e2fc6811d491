#include "livemic/LiveMicConcealTiming.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using livemic::Margin;
using livemic::ReaderState;

TEST(LiveMicConcealTiming, FramesBeyondTheMargin)
{
    struct Case
    {
        const char* name;
        ReaderState reader;
        Margin margin;
        int64_t expected;
    };
    // Balanced: safety 960 frames; a 256-frame block at 48 kHz asks for 258 frames.
    const std::vector<Case> cases = {
        { "just read, safety", { 3840, 0, 256, 48000, 960 }, Margin::safety, 3840 - 960 - 48 },
        { "10 ms after the read", { 3840, 10, 256, 48000, 960 }, Margin::safety, 3840 - 480 - 960 - 48 },
        { "at the margin", { 1008, 0, 256, 48000, 960 }, Margin::safety, 0 },
        { "below the margin", { 900, 0, 256, 48000, 960 }, Margin::safety, 900 - 1008 },
        { "underrun margin is the next block", { 3840, 0, 256, 48000, 960 }, Margin::underrun, 3840 - 258 - 48 },
        { "a block larger than the safety margin", { 3840, 0, 2048, 48000, 960 }, Margin::safety, 3840 - 2050 - 48 },
        { "44.1 kHz block in ring frames", { 3840, 0, 512, 44100, 960 }, Margin::underrun, 3840 - 560 - 48 },
        { "block not known yet", { 3840, 0, 0, 0, 720 }, Margin::underrun, 3840 - 48 },
        { "a stale read counts at most a second", { 3840, 5000, 256, 48000, 960 }, Margin::safety,
          3840 - 48000 - 960 - 48 },
        { "fill beyond the ring counts as the ring", { 100000, 0, 256, 48000, 960 }, Margin::safety,
          48000 - 960 - 48 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, livemic::framesBeyondMargin(c.reader, c.margin)) << c.name;

    EXPECT_EQ(0, livemic::msUntilDue(0, 100));
    EXPECT_EQ(0, livemic::msUntilDue(-500, 100));
    EXPECT_EQ(59, livemic::msUntilDue(2832, 100));
    EXPECT_EQ(100, livemic::msUntilDue(48000, 100));
}

TEST(LiveMicConcealTiming, ReaderStateOnlyWhileAPluginReads)
{
    auto ring = std::make_unique<LiveMicIPC::SharedData>();
    const uint64_t now = 1'000'000;
    ring->writeIndex.store(5000);
    ring->readIndex.store(1200);
    ring->hostBlockSize.store(256);
    ring->hostSampleRate.store(48000);
    ring->pluginSafetyFrames.store(960);

    ring->lastReadMs.store(0);
    EXPECT_FALSE(livemic::readerState(*ring, now).has_value()) << "never read";
    ring->lastReadMs.store(now - 5000);
    EXPECT_FALSE(livemic::readerState(*ring, now).has_value()) << "stopped reading";

    ring->lastReadMs.store(now - 7);
    auto state = livemic::readerState(*ring, now);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(3800u, state->fillFrames);
    EXPECT_EQ(7u, state->msSinceRead);
    EXPECT_EQ(960u, state->safetyFrames);

    ring->readIndex.store(6000); // the reader is ahead: nothing held
    ring->lastReadMs.store(now + 3); // stamped a moment after our clock
    state = livemic::readerState(*ring, now);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(0u, state->fillFrames);
    EXPECT_EQ(0u, state->msSinceRead);
}
