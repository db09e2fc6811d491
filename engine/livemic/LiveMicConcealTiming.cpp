#include "livemic/LiveMicConcealTiming.h"

#include "livemic/LiveMicRingWriter.h"

#include <algorithm>

namespace livemic
{
namespace
{
constexpr int64_t kFramesPerMs = LiveMicIPC::kSampleRate / 1000;
} // namespace

int64_t framesBeyondMargin(const ReaderState& reader, Margin margin)
{
    // The next block the plug-in asks for, in ring frames (a little more when it resamples).
    int64_t block = 0;
    if (reader.hostBlockSize != 0 && reader.hostSampleRate != 0)
        block = static_cast<int64_t>((static_cast<uint64_t>(reader.hostBlockSize) * LiveMicIPC::kSampleRate
                                      + reader.hostSampleRate - 1)
                                     / reader.hostSampleRate)
                + 2;
    const int64_t needed = margin == Margin::safety ? std::max<int64_t>(reader.safetyFrames, block) : block;
    const int64_t consumed = static_cast<int64_t>(std::min<uint64_t>(reader.msSinceRead, 1000)) * kFramesPerMs;
    const int64_t held = static_cast<int64_t>(std::min<uint64_t>(reader.fillFrames, LiveMicIPC::kCapacityFrames)) - consumed;
    return held - needed - kFramesPerMs;
}

int msUntilDue(int64_t framesBeyond, int cap)
{
    if (framesBeyond <= 0)
        return 0;
    return static_cast<int>(std::min<int64_t>(framesBeyond / kFramesPerMs, cap));
}

std::optional<ReaderState> readerState(const LiveMicIPC::SharedData& ring, uint64_t nowMs)
{
    const uint64_t lastRead = ring.lastReadMs.load(std::memory_order_acquire);
    if (!pluginIsReading(lastRead, nowMs))
        return std::nullopt;
    ReaderState state;
    const uint64_t w = ring.writeIndex.load(std::memory_order_acquire);
    const uint64_t r = ring.readIndex.load(std::memory_order_acquire);
    state.fillFrames = r > w ? 0 : w - r;
    state.msSinceRead = lastRead < nowMs ? nowMs - lastRead : 0;
    state.hostBlockSize = ring.hostBlockSize.load(std::memory_order_acquire);
    state.hostSampleRate = ring.hostSampleRate.load(std::memory_order_acquire);
    state.safetyFrames = ring.pluginSafetyFrames.load(std::memory_order_acquire);
    return state;
}
} // namespace livemic
