#include "livemic/LiveMicClockEstimate.h"

#include "LiveMicIPC.h"

#include <algorithm>
#include <cmath>

namespace
{
// A block that starts this much later or earlier than the host's line says (beyond two
// blocks) follows blocks the monitor was not given: the line starts again from it. Less
// is a late thread, which the line's envelope leaves out.
constexpr double hostGapNs = 100.0e6;
// A write's stamp lies at most this much after the start of the block that sees it (the
// stamp is stored before the block loads it, on the same steady clock), and at most
// stampReachNs before the previous block's start (a write that took that long between
// reading the clock and storing its stamp).
constexpr uint64_t stampAfterStartNs = 1'000'000;
constexpr uint64_t stampReachNs = 1'000'000'000;
// A write's index moves at most this much further than its clock ran since the last write
// (a burst after a stall brings what the clock ran in the meantime, and what the engine
// held back: well under a second).
constexpr double mostFramesBeyondClock = 2.0 * LiveMicIPC::kCapacityFrames;
constexpr double mostClockShare = 1.01;
// A call starts a new cycle of the host's clock when it starts at least this share of its
// frames' time after the cycle's start (counted from the cycle's first frame): the calls
// of a split cycle follow each other within microseconds, each a share of the cycle's
// frames later on the host's timeline, and the next cycle starts when the last one's frames
// have played, up to a wake-up's lateness off. A call past this much of frames since the
// cycle's start starts a cycle whatever its time (a host that ran ahead of real time: the
// line's gap test then starts it again).
constexpr double cycleStartShare = 0.75;
constexpr double longestCycleNs = 2.0e9;

/** a - b > by, for any two times. */
bool laterBy(int64_t a, int64_t b, uint64_t by) noexcept
{
    return a > b && static_cast<uint64_t>(a) - static_cast<uint64_t>(b) > by;
}
} // namespace

LiveMicClockEstimate::WriterReading LiveMicClockEstimate::readWriter(const LiveMicIPC::SharedData& ring) noexcept
{
    WriterReading reading;
    const uint64_t before = ring.sharedMemoryWriteTimestampNs.load(std::memory_order_acquire);
    reading.writeIndex = ring.writeIndex.load(std::memory_order_acquire);
    reading.writeStampNs = ring.sharedMemoryWriteTimestampNs.load(std::memory_order_acquire);
    reading.stampFitsIndex = reading.writeStampNs == before && before != LiveMicIPC::kStampBeingWritten;
    return reading;
}

void LiveMicClockEstimate::prepare(double rate) noexcept
{
    hostRate = std::isfinite(rate) && rate > 0.0 ? rate : 48000.0;
    nominal = static_cast<double>(LiveMicIPC::kSampleRate) / hostRate;
    reset();
}

void LiveMicClockEstimate::reset() noexcept
{
    host.reset(1.0e9 / hostRate, LiveMicTimeLock::Start::throughEarliestEvent);
    writer.reset(1.0e9 / LiveMicIPC::kSampleRate);
    lastStamp = 0;
    hasLastStart = false;
    hasCycle = false;
    hasWrite = false;
    positionBase = 0;
    positionOffset = 0.0;
}

double LiveMicClockEstimate::meanWriteAhead(uint32_t packetDurationMs) const noexcept
{
    return 0.5 * std::clamp<uint32_t>(packetDurationMs, 1, 100) * (LiveMicIPC::kSampleRate / 1000)
           + writer.meanLatenessNs() / writer.nsPerFrame();
}

void LiveMicClockEstimate::pause() noexcept
{
    host.forgetPosition();
    writer.forgetPosition();
    hasCycle = false;
}

bool LiveMicClockEstimate::startsHostCycle(uint64_t hostFrames, int64_t startNs) const noexcept
{
    if (! hasCycle || hostFrames < cycleFrames)
        return true;
    // In doubles: the caller's clock is whatever it says.
    const double framesNs = static_cast<double>(hostFrames - cycleFrames) * 1.0e9 / hostRate;
    const double elapsedNs = static_cast<double>(startNs) - static_cast<double>(cycleStartNs);
    return elapsedNs >= cycleStartShare * framesNs || framesNs > longestCycleNs || elapsedNs < -hostGapNs;
}

double LiveMicClockEstimate::ratio() const noexcept
{
    if (! writer.isAnchored())
        return nominal;
    return host.nsPerFrame() / writer.nsPerFrame();
}

void LiveMicClockEstimate::takeWrite(uint64_t writeIndex, uint64_t stampNs, int64_t blockStartNs) noexcept
{
    if (stampNs > static_cast<uint64_t>(INT64_MAX))
        return;
    const auto stamp = static_cast<int64_t>(stampNs);
    if (laterBy(stamp, blockStartNs, stampAfterStartNs)
        || laterBy(hasLastStart ? std::min(lastStartNs, blockStartNs) : blockStartNs, stamp, stampReachNs))
        return; // not a stamp of the steady clock the blocks run on
    if (hasWrite)
    {
        const bool back = stamp < lastWriteNs || static_cast<int64_t>(writeIndex - lastWriteIndex) < 0;
        const double ran = static_cast<double>(static_cast<uint64_t>(stamp) - static_cast<uint64_t>(lastWriteNs))
                           * 1.0e-9 * LiveMicIPC::kSampleRate;
        if (back || static_cast<double>(writeIndex - lastWriteIndex) > ran * mostClockShare + mostFramesBeyondClock)
            writer.reset(1.0e9 / LiveMicIPC::kSampleRate);
    }
    if (! writer.isAnchored())
        writerOrigin = writeIndex;
    writer.add(static_cast<int64_t>(writeIndex - writerOrigin), stamp, bandwidth);
    hasWrite = true;
    lastWriteIndex = writeIndex;
    lastWriteNs = stamp;
}

void LiveMicClockEstimate::observe(const Block& block) noexcept
{
    const bool stamps = block.writeStampNs != 0;
    if (block.stampFitsIndex && stamps != stamped)
    {
        // A writer that starts or stops stamping: what was learnt does not carry over.
        stamped = stamps;
        reset();
    }
    const auto frames = static_cast<int64_t>(block.hostFrames);
    // The host's line is fitted to the starts of its clock's cycles alone: a later call of a
    // split cycle starts early against the timeline by the frames before it in the cycle,
    // and the line, which follows the earliest events, would take that for the clock.
    if (startsHostCycle(block.hostFrames, block.startNs))
    {
        if (host.isAnchored())
        {
            const auto predicted = host.timeOf(static_cast<double>(frames));
            // In doubles: a block's time is whatever the caller's clock says, and its
            // difference to the line's base need only be told from a gap of 100 ms.
            const double late = static_cast<double>(block.startNs) - static_cast<double>(predicted.base) - predicted.offset;
            if (std::abs(late) > hostGapNs + 2.0e9 * block.frames / hostRate)
                host.forgetPosition();
        }
        host.add(frames, block.startNs, bandwidth);
        hasCycle = true;
        cycleFrames = block.hostFrames;
        cycleStartNs = block.startNs;
    }
    if (stamped && block.stampFitsIndex && (block.writeStampNs != lastStamp || ! writer.isAnchored()))
        takeWrite(block.writeIndex, block.writeStampNs, block.startNs);
    if (block.stampFitsIndex)
        lastStamp = block.writeStampNs;
    hasLastStart = true;
    lastStartNs = block.startNs;

    if (knowsWriter())
    {
        positionBase = writerOrigin;
        positionOffset = writer.framesPast(0, host.timeOf(static_cast<double>(frames)));
    }
    else
    {
        positionBase = block.writeIndex;
        positionOffset = 0.0;
    }
}
