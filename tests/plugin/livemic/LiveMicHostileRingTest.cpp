// The Live Mic monitor against a ring that held anything at all for a while: hostile writes
// between honest ones (a write index thrown back, stamps far in the future, seconds of
// random header values, a second writer on another clock), then the honest writer again.
// Whatever came before, the monitor is back on the honest writer's clock within 2 s of its
// writes, with every sample finite and within full scale and without a lock or an
// allocation in the callback; its clock is then learnt as from a fresh start. The time lock
// on its own takes any events at all, and a writer whose write index is near the top of its
// range plays as one that starts at zero.

#include "livemic/LiveMicMonitorSource.h"
#include "livemic/LiveMicTimeLock.h"
#include "RealtimeProbe.h"
#include "TestRingWriter.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace
{
float hostileRingTone(uint64_t frame)
{
    return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(frame) / 48000.0));
}

/** A private folder for the ring file, removed afterwards. */
struct HostileRingFolder
{
    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getChildFile("qv-hostile-ring-" + juce::Uuid().toDashedString());
    juce::File file = folder.getChildFile("LiveMicRingBuffer");

    HostileRingFolder() { ::mkdir(folder.getFullPathName().toRawUTF8(), 0700); }
    ~HostileRingFolder() { folder.deleteRecursively(); }
};

/** The monitor playing a ring written as the engine writes it, in simulated time: 20 ms
    packets of a 997 Hz tone from a writer `offset` fast, each stamped when due; host blocks
    start up to 150 us late. Between a block's writes and the block, a test may write into
    the ring whatever it likes. It follows where the honest writer is: its last write's
    index and the frames its clock has made, so that the writer's true position at any time
    is known in the ring's frames. */
struct HostileRingRun
{
    HostileRingFolder place;
    qvtest::TestRingWriter writer { place.file };
    LiveMicMonitorSource source { place.file, LiveMicMonitorSource::ReaderTiming { 10 } };
    juce::AudioBuffer<float> buffer;
    std::mt19937 random { 17 };
    const double rate;
    const int block;
    const double offset;
    double seconds = 0.0;       // since the session started
    uint64_t honestIndex = 0;   // the ring's write index after the honest writer's last write
    uint64_t honestFrames = 0;  // the frames the honest writer has written
    bool ownCount = false;
    bool outputInRange = true;
    qvtest::rtprobe::Counts realtime;
    // For the hostile phases.
    std::mt19937_64 hostile { 99 };
    uint64_t hostileStart = 0;
    int64_t hostileStartNs = 0;

    HostileRingRun(double hostRate, int blockSize, double writerOffset) : rate(hostRate), block(blockSize), offset(writerOffset)
    {
        source.setClock([this] {
            return writer.nowNs() + static_cast<int64_t>(std::uniform_real_distribution<double>(0.0, 150.0e3)(random));
        });
        source.monitor.store(true);
        source.setGainDb(0.0f);
        source.prepareToPlay(blockSize, hostRate);
        buffer.setSize(2, blockSize);
        EXPECT_TRUE(qvtest::waitFor([&] { return source.header.load() != nullptr; }));
        writer.start(1);
    }

    LiveMicIPC::SharedData& ring() { return writer.ring(); }

    /** The honest writer's writes for one block's time. The engine's writer goes on from
        the ring's write index; a writer that keeps its own count first puts its own back. */
    void honestWrites()
    {
        if (ownCount)
            ring().writeIndex.store(honestIndex);
        const uint64_t before = ring().writeIndex.load();
        const uint64_t stampBefore = ring().sharedMemoryWriteTimestampNs.load();
        writer.advanceStamped(block / rate, offset, hostileRingTone, 960);
        seconds += block / rate;
        if (ring().sharedMemoryWriteTimestampNs.load() != stampBefore)
        {
            honestFrames += ring().writeIndex.load() - before;
            honestIndex = ring().writeIndex.load();
        }
    }

    /** The block itself, its samples checked and its callback probed. */
    void render()
    {
        buffer.setSize(2, block, false, false, true);
        qvtest::rtprobe::arm();
        source.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, block));
        const auto counts = qvtest::rtprobe::disarm();
        realtime.allocations += counts.allocations;
        realtime.frees += counts.frees;
        realtime.locks += counts.locks;
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < block; ++k)
            {
                const float s = buffer.getSample(c, k);
                outputInRange = outputInRange && std::isfinite(s) && s >= -1.0f && s <= 1.0f;
            }
    }

    /** How far the honest writer truly is ahead of ring frame `frame` at the block's time. */
    double trulyAheadOf(uint64_t frame) const
    {
        const double due = seconds * 48000.0 * (1.0 + offset);
        return static_cast<double>(static_cast<int64_t>(honestIndex - frame)) + due - static_cast<double>(honestFrames);
    }

    /** How far the monitor's clock estimate has the writer ahead of ring frame `frame`. */
    double estimatedAheadOf(uint64_t frame) const { return source.clockEstimate().writerAheadOf(frame); }

    /** The estimate's error of the writer's position at this block, in ring frames. */
    double positionError() const { return estimatedAheadOf(honestIndex) - trulyAheadOf(honestIndex); }

    /** How far the reader plays behind the honest writer's true position. */
    double behind() { return trulyAheadOf(ring().readIndex.load()); }

    int blocksOf(double s) const { return static_cast<int>(std::ceil(s * rate / block)); }
};

/** What a hostile phase does between the honest writes of each of its blocks and the block. */
using HostileStep = std::function<void(HostileRingRun&, int block)>;

struct HostilePhase
{
    const char* name;
    int blocks;     // how many blocks it lasts, or
    double seconds; // how long
    HostileStep step;
    // Whether it is hostile for an honest writer that goes on from the ring's index too: one
    // that goes on from a second writer's frames seamlessly is that writer with a new clock.
    bool whenContinued = true;
};

uint64_t hostileValue(std::mt19937_64& random, uint64_t nowNs)
{
    const uint64_t specials[] = { 0, 1, 47999, 48000, 48001, 1ull << 31, UINT32_MAX, 1ull << 53, 1ull << 62,
                                  static_cast<uint64_t>(INT64_MAX), 1ull << 63, UINT64_MAX, UINT64_MAX - 48000,
                                  nowNs, nowNs - 1'000'000, nowNs + 1'000'000, nowNs + 1'000'000'000'000'000ull,
                                  nowNs - 20'000'000, nowNs / 2 };
    return random() % 2 != 0 ? specials[random() % std::size(specials)] : random();
}

const HostilePhase hostilePhases[] = {
    { "a write index of 1, then a stamp of INT64_MAX", 2, 0.0,
      [](HostileRingRun& run, int b) {
          // A write that leaves the index at 1, then one of a packet after it stamped INT64_MAX.
          run.ring().writeIndex.store(b == 0 ? 1 : 961);
          if (b == 1)
              run.ring().sharedMemoryWriteTimestampNs.store(static_cast<uint64_t>(INT64_MAX));
      } },
    { "six writes stamped 1e15 ns ahead", 6, 0.0,
      [](HostileRingRun& run, int) {
          run.writer.write(960, hostileRingTone);
          run.ring().sharedMemoryWriteTimestampNs.store(static_cast<uint64_t>(run.writer.nowNs()) + 1'000'000'000'000'000ull);
      } },
    { "5 s of random header values", 0, 5.0,
      [](HostileRingRun& run, int b) {
          auto& r = run.ring();
          auto& random = run.hostile;
          const auto now = static_cast<uint64_t>(run.writer.nowNs());
          for (auto* field : { &r.writeIndex, &r.readIndex, &r.framesWritten, &r.sharedMemoryWriteTimestampNs, &r.lastWriteMs,
                               &r.droppedFrames, &r.overrunCount, &r.underrunCount, &r.latencyTrimCount,
                               &r.packetReceivedTimestampNs, &r.androidCaptureTimestampNs })
              if (random() % 4 != 0)
                  field->store(hostileValue(random, now));
          for (auto* field : { &r.packetDurationMs, &r.targetFrames, &r.pluginSafetyFrames })
              if (random() % 4 != 0)
                  field->store(static_cast<uint32_t>(hostileValue(random, now)));
          const auto bits = static_cast<uint32_t>(random());
          float level;
          std::memcpy(&level, &bits, sizeof level);
          r.currentRmsDb.store(level);
          // The engine sets its targets once a session: its own again at the end.
          if (b + 1 == run.blocksOf(5.0))
          {
              r.targetFrames.store(3840);
              r.pluginSafetyFrames.store(960);
          }
      } },
    { "5 s of random write indexes stamped on the steady clock", 0, 5.0,
      [](HostileRingRun& run, int) {
          const auto now = static_cast<uint64_t>(run.writer.nowNs());
          run.ring().writeIndex.store(hostileValue(run.hostile, now));
          run.ring().sharedMemoryWriteTimestampNs.store(now - run.hostile() % 20'000'000);
      } },
    { "5 s of a second writer 0.5 % slow, 30 ms behind the first", 0, 5.0,
      [](HostileRingRun& run, int b) {
          // Its 20 ms packets, each stamped when due on its clock; what it wrote last stays.
          if (b == 0)
          {
              run.hostileStart = run.honestIndex - 1440;
              run.hostileStartNs = run.writer.nowNs();
          }
          const double rate = 48000.0 * 0.995;
          const auto packets = static_cast<uint64_t>(static_cast<double>(run.writer.nowNs() - run.hostileStartNs) * 1.0e-9 * rate / 960.0);
          run.ring().writeIndex.store(run.hostileStart + packets * 960);
          run.ring().sharedMemoryWriteTimestampNs.store(
              static_cast<uint64_t>(run.hostileStartNs) + static_cast<uint64_t>(static_cast<double>(packets) * 960.0 / rate * 1.0e9));
      },
      false },
};

struct HostConfig
{
    double rate;
    int block;
};

constexpr HostConfig hostileRingHosts[] = { { 48000.0, 512 }, { 44100.0, 64 }, { 8000.0, 7 } };
} // namespace

TEST(LiveMicHostileRing, AfterAnyHostileWritesTheMonitorIsBackOnTheHonestWritersClockWithinTwoSeconds)
{
    // 5 s of honest writes (the writer 300 ppm fast), a hostile phase, then 20 s of honest
    // writes again, from the index the ring holds (as the engine's writer goes on) or from
    // the writer's own count. From 2 s after the honest writes resumed: the estimate has
    // the writer within 1 ms of where it truly is and every block plays the tone (no
    // priming, no underrun); from 10 s on the reader is as far behind the writer as before
    // the hostile phase, within 2 ms; after 20 s the writer's clock is learnt within 5 ppm.
    // (Before: a far-future stamp left the loop refusing every honest write for good, the
    // position 5760 frames off; random header values left it at -4e14 frames.)
    const double offset = 300.0e-6;
    for (const auto& host : hostileRingHosts)
        for (const auto& phase : hostilePhases)
            for (const bool ownCount : { false, true })
        {
            if (! ownCount && ! phase.whenContinued)
                continue;
            SCOPED_TRACE(testing::Message() << host.rate << " Hz, " << host.block << " frames: " << phase.name
                                            << (ownCount ? "; the writer keeps its own count" : "; the writer goes on from the ring's index"));
            HostileRingRun run(host.rate, host.block, offset);
            run.ownCount = ownCount;
            const auto meanBehind = [&](double seconds, const std::function<void()>& step) {
                double sum = 0.0;
                const int blocks = run.blocksOf(seconds);
                for (int i = 0; i < blocks; ++i)
                {
                    step();
                    sum += run.behind();
                }
                return sum / blocks;
            };
            const auto honestBlock = [&] {
                run.honestWrites();
                run.render();
            };
            for (int i = 0; i < run.blocksOf(4.0); ++i)
                honestBlock();
            const double before = meanBehind(1.0, honestBlock);

            const int hostileBlocks = phase.blocks > 0 ? phase.blocks : run.blocksOf(phase.seconds);
            for (int b = 0; b < hostileBlocks; ++b)
            {
                run.honestWrites();
                phase.step(run, b);
                run.render();
            }

            // Honest writes again: the last block that was off the writer's clock or silent.
            const double resumed = run.seconds;
            double lastOff = resumed;
            double worstError = 0.0;
            const auto underruns = [&] { return run.ring().underrunCount.load(); };
            for (int i = 0; i < run.blocksOf(10.0); ++i)
            {
                const auto underrunsBefore = underruns();
                honestBlock();
                const double error = run.positionError();
                const bool off = ! (std::abs(error) <= 48.0) || run.source.renderedSilence() || underruns() != underrunsBefore;
                if (off)
                    lastOff = run.seconds;
                if (run.seconds - resumed > 2.0)
                    worstError = std::max(worstError, std::abs(error));
            }
            EXPECT_LE(lastOff - resumed, 2.0) << "seconds of honest writes before the monitor was back on the writer's clock";
            EXPECT_LE(worstError, 48.0) << "the position's largest error from 2 s on, in ring frames";
            for (int i = 0; i < run.blocksOf(9.0); ++i)
                honestBlock();
            EXPECT_NEAR(meanBehind(1.0, honestBlock), before, 96.0) << "ring frames behind the writer, against before";
            EXPECT_NEAR(run.source.clockEstimate().clockDifference(), offset, 5.0e-6) << "the learnt clock after 20 s";
            EXPECT_TRUE(run.outputInRange) << "a sample not finite or beyond full scale";
            EXPECT_EQ(run.realtime.allocations, 0u);
            EXPECT_EQ(run.realtime.frees, 0u);
            EXPECT_EQ(run.realtime.locks, 0u);
        }
}

TEST(LiveMicHostileRing, AWriteIndexNearTheTopOfItsRangePlaysAsOneFromZero)
{
    // 20 s of honest writes from a write index of 0, 2^62, 2^63 + 12345 and 30 s below
    // 2^64: positions are kept exactly, so the splices, trims and underruns are those of
    // the ring that starts at 0 (a position held in a double lost the frames' last ten bits
    // at 2^62: hundreds of splices).
    struct Result
    {
        uint64_t splices, trims, underruns;
        double learnt;
        double worstError; // of the position from 5 s on, in ring frames
    };
    const auto play = [](uint64_t firstIndex) {
        HostileRingRun run(48000.0, 512, 300.0e-6);
        run.ring().writeIndex.store(firstIndex);
        run.ring().readIndex.store(firstIndex);
        run.ring().framesWritten.store(firstIndex);
        run.honestIndex = firstIndex;
        double worstError = 0.0;
        for (int i = 0; i < run.blocksOf(20.0); ++i)
        {
            run.honestWrites();
            run.render();
            if (i >= run.blocksOf(5.0))
                worstError = std::max(worstError, std::abs(run.positionError()));
        }
        EXPECT_TRUE(run.outputInRange);
        return Result { run.source.spliceCount(), run.ring().latencyTrimCount.load(), run.ring().underrunCount.load(),
                        run.source.clockEstimate().clockDifference(), worstError };
    };
    const auto fromZero = play(0);
    EXPECT_LE(fromZero.worstError, 2.0);
    for (const uint64_t first : { 1ull << 62, (1ull << 63) + 12345, UINT64_MAX - 48000ull * 30 })
    {
        SCOPED_TRACE(testing::Message() << "from " << first);
        const auto high = play(first);
        EXPECT_EQ(high.splices, fromZero.splices);
        EXPECT_EQ(high.trims, fromZero.trims);
        EXPECT_EQ(high.underruns, fromZero.underruns);
        EXPECT_NEAR(high.learnt, fromZero.learnt, 0.1e-6);
        EXPECT_NEAR(high.worstError, fromZero.worstError, 0.01);
    }
}

TEST(LiveMicHostileRing, TheTimeLockTakesAnyEventsAndFollowsTheHonestOnesAfterThem)
{
    // A loop settled on a writer 300 ppm fast (20 ms packets, up to 0.2 ms late), then wild
    // events of every kind, then the writer again: within 2 s its line runs within 0.5 ms
    // of the writer's clock, and 20 s on its period is the writer's within 2 ppm. (Six
    // events 1e15 ns ahead left a stretch that never ended, and the loop learnt nothing
    // more: +209 ppm after 60 s of a writer 300 ppm fast.)
    constexpr double nominalNs = 1.0e9 / 48000.0;
    constexpr double offset = 300.0e-6;
    constexpr int64_t base = 1'000'000'000'000;
    const double periodNs = 960.0e9 / (48000.0 * (1.0 + offset));
    const auto dueNs = [&](int64_t packet) { return static_cast<double>(base) + static_cast<double>(packet) * periodNs; };
    struct Case
    {
        const char* name;
        std::function<void(LiveMicTimeLock&, int64_t packet, std::mt19937_64&)> wild; // one packet's worth
        int packets;
    };
    const Case cases[] = {
        { "six events stamped 1e15 ns ahead",
          [&](LiveMicTimeLock& lock, int64_t k, std::mt19937_64&) {
              lock.add(960 * k, static_cast<int64_t>(dueNs(k)) + 1'000'000'000'000'000, {});
          },
          6 },
        { "frame 1 at INT64_MAX, then INT64_MIN at frame INT64_MAX",
          [&](LiveMicTimeLock& lock, int64_t k, std::mt19937_64&) {
              if (k % 2 == 0)
                  lock.add(1, INT64_MAX, {});
              else
                  lock.add(INT64_MAX, INT64_MIN, {});
          },
          2 },
        { "5 s of random frames and times",
          [&](LiveMicTimeLock& lock, int64_t, std::mt19937_64& random) {
              lock.add(static_cast<int64_t>(random()), static_cast<int64_t>(random()), {});
          },
          250 },
        { "5 s of random frames on the clock's times",
          [&](LiveMicTimeLock& lock, int64_t k, std::mt19937_64& random) {
              lock.add(static_cast<int64_t>(random() >> (random() % 64)), static_cast<int64_t>(dueNs(k)), {});
          },
          250 },
        { "5 s of a second clock 0.2 % fast, 30 ms behind",
          [&](LiveMicTimeLock& lock, int64_t k, std::mt19937_64&) {
              lock.add(960 * k - 1440, static_cast<int64_t>(dueNs(k) - static_cast<double>(k - 1500) * periodNs * 0.002), {});
          },
          250 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(5);
        std::uniform_real_distribution<double> late(0.0, 0.2e6);
        LiveMicTimeLock lock;
        lock.reset(nominalNs);
        const auto honest = [&](int64_t k) { lock.add(960 * k, static_cast<int64_t>(dueNs(k) + late(random)), {}); };
        int64_t k = 0;
        for (; k < 1500; ++k) // 30 s
            honest(k);
        for (int i = 0; i < c.packets; ++i, ++k)
            c.wild(lock, k, random);
        const int64_t resumed = k;
        double worst = 0.0;
        for (; k < resumed + 1100; ++k) // 22 s
        {
            honest(k);
            const auto at = lock.timeOf(960.0 * static_cast<double>(k));
            const double error = static_cast<double>(at.base - base) + at.offset - (dueNs(k) - static_cast<double>(base));
            ASSERT_TRUE(std::isfinite(error) && std::isfinite(lock.nsPerFrame()));
            if (k >= resumed + 100) // 2 s
                worst = std::max(worst, std::abs(error));
        }
        EXPECT_LE(worst, 0.5e6) << "ns: the line's largest error from 2 s on";
        EXPECT_NEAR(nominalNs / lock.nsPerFrame() - 1.0, offset, 2.0e-6);
    }
}
