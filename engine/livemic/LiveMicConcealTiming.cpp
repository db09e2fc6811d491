#include "livemic/LiveMicConcealTiming.h"

#include "livemic/LiveMicRingWriter.h"

#include <algorithm>
#include <cmath>

namespace livemic
{
namespace
{
constexpr double kRingFramesPerUs = LiveMicIPC::kSampleRate / 1e6;
// A monitor steering towards its target plays up to a percent fast.
constexpr double kFastestSpeed = 1.01;
// The variable converter's look-ahead beyond the block's own frames.
constexpr double kLookAheadFrames = 2.0;
// The read stamp is in whole milliseconds (the read was up to 1 ms later than it says) and
// the engine's write must land before the block reads: 2 ms for its wake-up and the write.
constexpr int64_t kMarginUs = 3000;
// What late reads and late wake-ups add to it, at most: a stall longer than this is one no
// wait could ride out, and a margin that large would give up on every late packet.
constexpr int64_t kMostLateUs = 5000;
// No reader counts as reading once its last read is this old, so no deadline lies beyond.
constexpr int64_t kLongestUs = 2'000'000;
} // namespace

int64_t usUntilPlayoutRunsShort(const ReaderState& reader)
{
    const double held = static_cast<double>(std::min<uint64_t>(reader.fillFrames, LiveMicIPC::kCapacityFrames));
    double dueUs = 0.0; // after the last read
    if (reader.hostBlockSize == 0 || reader.hostSampleRate == 0)
    {
        dueUs = std::max(0.0, held - kLookAheadFrames) / (kRingFramesPerUs * kFastestSpeed);
    }
    else
    {
        const double periodUs = static_cast<double>(reader.hostBlockSize) * 1e6 / reader.hostSampleRate;
        const double takes = periodUs * kRingFramesPerUs * kFastestSpeed; // ring frames a block consumes
        const double needs = takes + kLookAheadFrames;                    // and finds before it starts
        // The next block is read one period after the last; block k finds held - (k-1) x takes.
        const double blocks = held < needs ? 1.0 : std::floor((held - needs) / takes) + 2.0;
        dueUs = blocks * periodUs;
    }
    const double due = std::min(dueUs, static_cast<double>(kLongestUs));
    return static_cast<int64_t>(due) - std::clamp<int64_t>(reader.usSinceRead, 0, kLongestUs) - kMarginUs
           - std::clamp<int64_t>(reader.lateUs, 0, kMostLateUs);
}

double DecayingPeak::at(uint64_t nowNs)
{
    if (lastNs != 0 && nowNs > lastNs)
        peak *= std::exp2(-static_cast<double>(nowNs - lastNs) / 5e9);
    if (nowNs > lastNs)
        lastNs = nowNs;
    return peak;
}

void DecayingPeak::show(double shown, uint64_t nowNs)
{
    peak = std::max(at(nowNs), shown);
}

void ReadLateness::reset()
{
    *this = ReadLateness {};
}

void ReadLateness::observe(uint64_t lastReadMs, uint32_t hostBlockSize, uint32_t hostSampleRate, uint64_t nowNs)
{
    late.at(nowNs);
    if (lastReadMs == 0 || lastReadMs == lastStamp)
        return;
    const bool sameGrid = lastStamp != 0 && hostBlockSize == block && hostSampleRate == rate && hostBlockSize != 0
                          && hostSampleRate != 0 && lastReadMs > lastStamp && lastReadMs - lastStamp < 2000;
    if (sameGrid)
    {
        const double periodUs = static_cast<double>(hostBlockSize) * 1e6 / hostSampleRate;
        // A period of a millisecond or less shows nothing through whole-millisecond stamps.
        if (periodUs > 1000.0)
        {
            const double apartUs = static_cast<double>(lastReadMs - lastStamp) * 1000.0;
            const double offGrid = std::fabs(std::remainder(apartUs, periodUs));
            // The stamps' whole milliseconds alone make up to 1 ms of it.
            late.show(std::max(0.0, offGrid - 1000.0), nowNs);
        }
    }
    lastStamp = lastReadMs;
    block = hostBlockSize;
    rate = hostSampleRate;
}

int msToWait(int64_t us, int cap)
{
    if (us <= 0)
        return 0;
    return static_cast<int>(std::min<int64_t>(us / 1000, cap));
}

std::optional<ReaderState> readerState(const LiveMicIPC::SharedData& ring, uint64_t nowNs, ReadLateness* lateness,
                                       int64_t wakeLateUs)
{
    const uint64_t lastRead = ring.lastReadMs.load(std::memory_order_acquire);
    const uint64_t nowMs = nowNs / 1'000'000;
    if (!pluginIsReading(lastRead, nowMs))
        return std::nullopt;
    ReaderState state;
    const uint64_t w = ring.writeIndex.load(std::memory_order_acquire);
    const uint64_t r = ring.readIndex.load(std::memory_order_acquire);
    state.fillFrames = r > w ? 0 : w - r;
    // A stamp after our clock (or one so far back that it no longer counts) is a read just now.
    const uint64_t readNs = lastRead <= nowMs ? lastRead * 1'000'000 : nowNs;
    state.usSinceRead = static_cast<int64_t>(std::min<uint64_t>((nowNs - std::min(readNs, nowNs)) / 1000, kLongestUs));
    state.hostBlockSize = ring.hostBlockSize.load(std::memory_order_acquire);
    state.hostSampleRate = ring.hostSampleRate.load(std::memory_order_acquire);
    if (lateness != nullptr)
    {
        lateness->observe(lastRead, state.hostBlockSize, state.hostSampleRate, nowNs);
        state.lateUs = lateness->us();
    }
    state.lateUs += std::max<int64_t>(0, wakeLateUs);
    return state;
}
} // namespace livemic
