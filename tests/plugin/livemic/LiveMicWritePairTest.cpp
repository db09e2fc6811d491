// The engine's ring writer against a reader on another thread that loads the write index
// and the stamp as the monitor does: a stamp the reader takes as that of the index is
// always the stamp of the write that left that index.

#include "livemic/LiveMicClockEstimate.h"
#include "livemic/LiveMicRingWriter.h"
#include "LiveMicIPC.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

TEST(LiveMicWritePair, AStampTakenAsTheIndexsIsAlwaysTheStampOfTheWriteThatLeftIt)
{
    // Each write is stamped with a time that names the index it leaves (a base plus that
    // index), so that a reader can tell a stamp paired with another write's index. Writes
    // of a packet, of a few frames and of more than the writer's chunk (which publishes the
    // index more than once) in turn, some back to back, while the reader loads as fast as it
    // can. (With the index stored before the stamp and nothing marked, 15 % of the reads
    // taken as paired were another write's.)
    auto ring = std::make_unique<LiveMicIPC::SharedData>();
    std::memset(static_cast<void*>(ring.get()), 0, sizeof(LiveMicIPC::SharedData));
    constexpr uint64_t base = 1'000'000'000'000;
    const size_t sizes[] = { 960, 7, 960, 30000, 960, 1 };
    const std::vector<float> samples(30000, 0.25f);
    const livemic::RingTrim trim;

    std::atomic<bool> reading { false };
    std::atomic<bool> writing { true };
    uint64_t reads = 0, paired = 0, mispaired = 0, marked = 0;
    std::thread reader([&] {
        reading.store(true);
        while (writing.load(std::memory_order_relaxed))
        {
            const auto seen = LiveMicClockEstimate::readWriter(*ring);
            ++reads;
            if (seen.writeStampNs == LiveMicIPC::kStampBeingWritten)
                ++marked;
            if (! seen.stampFitsIndex)
                continue;
            ++paired;
            // Before the first write: index 0, no stamp.
            if (seen.writeStampNs != (seen.writeIndex == 0 ? 0 : base + seen.writeIndex))
                ++mispaired;
        }
    });
    while (! reading.load())
        std::this_thread::yield();
    uint64_t index = 0;
    for (int k = 0; k < 30'000; ++k)
    {
        const size_t n = sizes[k % std::size(sizes)];
        index += n;
        livemic::writeSamples(ring.get(), samples.data(), n, trim, 1, base + index);
        // A pause between writes, as between packets, so that reads fall between writes too.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(k % 3 == 0 ? 5 : 0);
        while (std::chrono::steady_clock::now() < until)
        {
        }
    }
    writing.store(false);
    reader.join();

    EXPECT_EQ(ring->writeIndex.load(), index);
    EXPECT_EQ(ring->sharedMemoryWriteTimestampNs.load(), base + index);
    EXPECT_GT(reads, 0u);
    EXPECT_GT(paired, 0u);
    EXPECT_EQ(mispaired, 0u) << "of " << paired << " reads taken as paired (" << reads << " reads, " << marked
                             << " saw a write in progress)";
}
