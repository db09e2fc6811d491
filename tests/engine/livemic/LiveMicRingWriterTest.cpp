/*
 * Drives the writer side of the live-mic sample ring on a heap copy of the shared block, with the
 * clock passed in so that no test waits. writeIndex and readIndex are running frame counts whose
 * difference is the unread fill. Without a recent read a write trims the backlog early; with one
 * it lets the backlog grow to the 48000-frame capacity.
 */
#include "livemic/LiveMicRingWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace
{
constexpr uint64_t kNowMs = 1'000'000;

struct RingFixture : ::testing::Test
{
    std::unique_ptr<LiveMicIPC::SharedData> ring = std::make_unique<LiveMicIPC::SharedData>();
    livemic::RingTrim balanced { 1200, 960 };

    RingFixture()
    {
        // Starts each test with both indices at 0 and lastReadMs at 0, which counts as nobody
        // reading.
        std::memset(static_cast<void*>(ring.get()), 0, sizeof(LiveMicIPC::SharedData));
    }

    uint64_t fill() const
    {
        // Unsigned difference, so it is meaningful only while readIndex has not passed writeIndex;
        // otherwise it wraps to a huge number.
        return ring->writeIndex.load() - ring->readIndex.load();
    }

    livemic::RingWriteResult write(size_t n, float value = 0.5f)
    {
        const std::vector<float> samples(n, value);
        return livemic::writeSamples(ring.get(), samples.data(), n, balanced, kNowMs, kNowMs * 1000000);
    }
};
} // namespace

TEST_F(RingFixture, IdleReaderIsTrimmedBackToKeep)
{
    // Nobody reads (lastReadMs 0): a write that finds more than keep + slack = 2160 unread
    // frames first moves readIndex to writeIndex - 1200.
    const std::vector<uint64_t> fills = { 960, 1920, 2880, 2160, 3120, 2160, 3120, 2160 };
    const std::vector<uint64_t> dropped = { 0, 0, 0, 1680, 1680, 3600, 3600, 5520 };
    for (size_t i = 0; i < fills.size(); ++i)
    {
        // The fourth write finds 2880 unread, moves readIndex to 2880 - 1200 = 1680 and ends with
        // 1200 + 960 = 2160. The fifth finds exactly 2160, which is not more than the limit, and
        // trims nothing.
        const auto result = write(960);
        EXPECT_EQ(fills[i], fill()) << "write " << i;
        EXPECT_EQ(dropped[i], ring->droppedFrames.load()) << "write " << i;
        EXPECT_FALSE(result.overrun);
    }
    EXPECT_EQ(3u, ring->latencyTrimCount.load());
    EXPECT_EQ(0u, ring->overrunCount.load());
    EXPECT_EQ(ring->writeIndex.load(), ring->framesWritten.load());
}

TEST_F(RingFixture, ReadingPluginLetsTheFillGrowUntilAnOverrun)
{
    // A read 1000 ms ago still counts as reading, so the idle trim stays off and 50 * 960 = 48000
    // frames fill the ring exactly.
    ring->lastReadMs = kNowMs - 1000;
    for (int i = 0; i < 50; ++i)
        ASSERT_FALSE(write(960).overrun) << i;
    EXPECT_EQ(48000u, fill());
    EXPECT_EQ(0u, ring->latencyTrimCount.load());

    // One more block does not fit, so the backlog is cut to 1200 before 960 are added. An overrun
    // also counts as a latency trim, yet its frames are not added to droppedFrames.
    const auto result = write(960);
    EXPECT_TRUE(result.overrun);
    EXPECT_EQ(1200u + 960u, fill());
    EXPECT_EQ(48000u - 1200u, ring->readIndex.load());
    EXPECT_EQ(1u, ring->overrunCount.load());
    EXPECT_EQ(1u, ring->latencyTrimCount.load());
    EXPECT_EQ(0u, ring->droppedFrames.load());
}

TEST_F(RingFixture, ReaderAheadOfTheWriterCountsAsEmpty)
{
    write(960);
    // With writeIndex at 960, a plain unsigned subtraction would look like a giant backlog and set
    // off a trim or an overrun.
    ring->readIndex = 5000; // a plug-in's store may pass the writer
    ring->lastReadMs = kNowMs;
    const auto result = write(960);
    EXPECT_FALSE(result.overrun);
    EXPECT_FALSE(result.idleTrim);
    EXPECT_EQ(1920u, ring->writeIndex.load());
}

TEST_F(RingFixture, SamplesAreClampedAndPlacedModuloTheCapacity)
{
    ring->lastReadMs = kNowMs;
    // Two slots before the end: the five samples land in 47998, 47999, 0, 1 and 2, while
    // writeIndex itself runs on to 48003.
    ring->writeIndex = 47998;
    ring->readIndex = 47998;
    const std::vector<float> samples = { 1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::infinity(), 0.25f };
    livemic::writeSamples(ring.get(), samples.data(), samples.size(), balanced, kNowMs, 7);
    EXPECT_EQ(1.0f, ring->samples[47998]);
    EXPECT_EQ(-1.0f, ring->samples[47999]);
    EXPECT_EQ(0.0f, ring->samples[0]); // frame 48000 lives where frame 0 did
    EXPECT_EQ(1.0f, ring->samples[1]);
    EXPECT_EQ(0.25f, ring->samples[2]);
    EXPECT_EQ(48003u, ring->writeIndex.load());
    EXPECT_EQ(LiveMicIPC::kFileSize, LiveMicIPC::sampleOffset(47999) + sizeof(float));
    EXPECT_EQ(LiveMicIPC::sampleOffset(0), LiveMicIPC::sampleOffset(48000));
    EXPECT_EQ(kNowMs, ring->lastWriteMs.load());
    EXPECT_EQ(7u, ring->sharedMemoryWriteTimestampNs.load());
}

TEST_F(RingFixture, Levels)
{
    struct Case
    {
        std::vector<float> samples;
        float peakDb, rmsDb;
    };
    std::vector<float> square(960);
    for (size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 48) % 2 ? 1.0f : -1.0f;
    // Silence reports a floor of -100 instead of minus infinity. A full-scale square has peak and
    // RMS both at 0 dB, 0.5 gives about -6.02 dB, and { 2, -2 } shows that levels are taken after
    // clamping.
    const std::vector<Case> cases = {
        { std::vector<float>(960, 0.0f), -100.0f, -100.0f },
        { square, 0.0f, 0.0f },
        { std::vector<float>(960, 0.5f), 20.0f * std::log10(0.5f), 20.0f * std::log10(0.5f) },
        { { 2.0f, -2.0f }, 0.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        const auto result =
            livemic::writeSamples(ring.get(), c.samples.data(), c.samples.size(), balanced, kNowMs, 1);
        EXPECT_NEAR(c.peakDb, result.peakDb, 1e-4);
        EXPECT_NEAR(c.rmsDb, result.rmsDb, 1e-4);
        EXPECT_FLOAT_EQ(result.rmsDb, ring->currentRmsDb.load());
        // Without a ring only the levels are measured.
        const auto levelsOnly = livemic::writeSamples(nullptr, c.samples.data(), c.samples.size(), balanced, kNowMs, 1);
        EXPECT_EQ(result.peakDb, levelsOnly.peakDb);
        EXPECT_EQ(result.rmsDb, levelsOnly.rmsDb);
        EXPECT_EQ(0u, levelsOnly.writeTimestampNs);
    }
}

TEST_F(RingFixture, EmptyWriteChangesNothing)
{
    write(0);
    EXPECT_EQ(0u, ring->writeIndex.load());
    EXPECT_EQ(0u, ring->lastWriteMs.load());
}

TEST_F(RingFixture, WriteLargerThanTheRingKeepsTheFillWithinIt)
{
    ring->lastReadMs = kNowMs;
    write(100000);
    // writeIndex advances by the full count, so readIndex has to end at 52000 or later.
    EXPECT_EQ(100000u, ring->writeIndex.load());
    EXPECT_LE(fill(), 48000u);
}

TEST(LiveMicRingWriter, PluginIsReading)
{
    struct Case
    {
        uint64_t lastRead;
        bool reading;
    };
    // Zero means never read. The window is strict, with 1499 ms inside and 1500 ms outside, and a
    // read stamped 5 ms ahead of the clock still counts, where an unsigned age would wrap.
    const std::vector<Case> cases = {
        { 0, false }, { kNowMs, true }, { kNowMs - 1499, true }, { kNowMs - 1500, false }, { kNowMs + 5, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.reading, livemic::pluginIsReading(c.lastRead, kNowMs)) << c.lastRead;
}
