#include "livemic/LiveMicRingWriter.h"

#include "support/TestTimings.h"

#include <algorithm>
#include <cmath>

namespace livemic
{
namespace
{
constexpr uint64_t kCapacity = LiveMicIPC::kCapacityFrames;
// A single write never exceeds this, so a cut always leaves room for it.
constexpr size_t kChunkFrames = kCapacity / 2;

float sanitise(float sample)
{
    if (std::isnan(sample))
        return 0.0f;
    return std::clamp(sample, -1.0f, 1.0f);
}

/** One write of at most kChunkFrames samples. */
void writeChunk(LiveMicIPC::SharedData& ring, const float* samples, size_t n, const RingTrim& trim, uint64_t nowMs,
                RingWriteResult& result, double& peak, double& sumSquares)
{
    uint64_t w = ring.writeIndex.load(std::memory_order_relaxed);
    const uint64_t r = ring.readIndex.load(std::memory_order_relaxed);
    const uint64_t fill = r > w ? 0 : w - r;
    const uint64_t cut = w > trim.keepFrames ? w - trim.keepFrames : w;

    if (fill + n > kCapacity)
    {
        ring.readIndex.store(cut, std::memory_order_release);
        ring.overrunCount.fetch_add(1, std::memory_order_relaxed);
        ring.latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
        result.overrun = true;
    }
    else if (!pluginIsReading(ring.lastReadMs.load(std::memory_order_acquire), nowMs)
             && fill > std::min(trim.keepFrames + trim.slackFrames, kCapacity - n) && r < cut)
    {
        ring.readIndex.store(cut, std::memory_order_release);
        ring.droppedFrames.fetch_add(cut - r, std::memory_order_relaxed);
        ring.latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
        result.idleTrim = true;
    }

    for (size_t i = 0; i < n; ++i)
    {
        const float sample = sanitise(samples[i]);
        ring.samples[w % kCapacity] = sample;
        ++w;
        peak = std::max(peak, static_cast<double>(std::fabs(sample)));
        sumSquares += static_cast<double>(sample) * static_cast<double>(sample);
    }
    ring.writeIndex.store(w, std::memory_order_release);
    ring.framesWritten.store(w, std::memory_order_release);
}
} // namespace

bool pluginIsReading(uint64_t lastReadMs, uint64_t nowMs)
{
    if (lastReadMs == 0)
        return false;
    static const auto window = static_cast<uint64_t>(
        testtimings::get("livePluginReadWindow", std::chrono::milliseconds(1500)).count());
    return lastReadMs >= nowMs || nowMs - lastReadMs < window;
}

RingWriteResult writeSamples(LiveMicIPC::SharedData* ring, const float* samples, size_t n, const RingTrim& trim,
                             uint64_t nowMs, uint64_t nowNs)
{
    RingWriteResult result;
    if (n == 0)
        return result;

    double peak = 0.0;
    double sumSquares = 0.0;
    if (ring != nullptr)
    {
        // The stamp is marked as being written before the index moves, and the write's own
        // stamp stored after it (LiveMicIPC::kStampBeingWritten): a reader never pairs the
        // new index with the last write's stamp.
        ring->sharedMemoryWriteTimestampNs.store(LiveMicIPC::kStampBeingWritten, std::memory_order_relaxed);
        for (size_t done = 0; done < n; done += kChunkFrames)
            writeChunk(*ring, samples + done, std::min(kChunkFrames, n - done), trim, nowMs, result, peak, sumSquares);
    }
    else
    {
        for (size_t i = 0; i < n; ++i)
        {
            const float sample = sanitise(samples[i]);
            peak = std::max(peak, static_cast<double>(std::fabs(sample)));
            sumSquares += static_cast<double>(sample) * static_cast<double>(sample);
        }
    }

    result.peakDb = peak > 0.0 ? static_cast<float>(20.0 * std::log10(peak)) : -100.0f;
    result.rmsDb = sumSquares > 0.0
                       ? 20.0f * std::log10(static_cast<float>(std::sqrt(sumSquares / static_cast<double>(n))))
                       : -100.0f;

    if (ring != nullptr)
    {
        ring->currentRmsDb.store(result.rmsDb, std::memory_order_release);
        ring->lastWriteMs.store(nowMs, std::memory_order_release);
        ring->sharedMemoryWriteTimestampNs.store(nowNs, std::memory_order_release);
        result.writeTimestampNs = nowNs;
    }
    return result;
}
} // namespace livemic
