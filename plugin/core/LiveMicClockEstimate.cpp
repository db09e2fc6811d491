#include "core/LiveMicClockEstimate.h"

#include "LiveMicIPC.h"

#include <algorithm>
#include <cmath>

namespace
{
// A block that starts this much later or earlier than the host's line says (beyond two
// blocks) follows blocks the monitor was not given: the line starts again from it.
constexpr double hostGapNs = 5.0e6;
// How fast the frames per write are averaged without stamps (a share per write seen).
constexpr double writeAveraging = 1.0 / 64.0;
// Without stamps, the time over which the writer's lead at a block is averaged.
constexpr double aheadSeconds = 4.0;
} // namespace

void LiveMicClockEstimate::prepare(double rate) noexcept
{
    hostRate = std::isfinite(rate) && rate > 0.0 ? rate : 48000.0;
    nominal = static_cast<double>(LiveMicIPC::kSampleRate) / hostRate;
    reset();
}

void LiveMicClockEstimate::reset() noexcept
{
    host.reset(1.0e9 / hostRate);
    writer.reset(1.0e9 / LiveMicIPC::kSampleRate);
    seenBlock = false;
    lastStamp = 0;
    lastWriteIndex = 0;
    position = 0.0;
    framesPerWrite = 0.0;
    measuredAhead = 0.0;
    hasMeasuredAhead = false;
}

double LiveMicClockEstimate::meanWriteAhead(uint32_t packetDurationMs) const noexcept
{
    if (stamped)
        return 0.5 * std::clamp<uint32_t>(packetDurationMs, 1, 100) * (LiveMicIPC::kSampleRate / 1000)
               + writer.meanLatenessNs() / writer.nsPerFrame();
    return measuredAhead;
}

void LiveMicClockEstimate::pause() noexcept
{
    host.forgetPosition();
    writer.forgetPosition();
    seenBlock = false;
}

double LiveMicClockEstimate::ratio() const noexcept
{
    if (! writer.isAnchored())
        return nominal;
    return host.nsPerFrame() / writer.nsPerFrame();
}

void LiveMicClockEstimate::observe(const Block& block) noexcept
{
    const bool stamps = block.writeStampNs != 0;
    if (stamps != stamped)
    {
        // The time base changes: what was learnt on the other one does not carry over.
        stamped = stamps;
        reset();
    }
    const auto frames = static_cast<int64_t>(block.hostFrames);
    const int64_t start = stamped ? block.startNs
                                  : static_cast<int64_t>(std::llround(static_cast<double>(block.hostFrames) * 1.0e9 / hostRate));
    if (host.isAnchored())
    {
        const auto predicted = host.timeOf(static_cast<double>(frames));
        const double late = static_cast<double>(start - predicted.base) - predicted.offset;
        if (std::abs(late) > hostGapNs + 2.0e9 * block.frames / hostRate)
            host.forgetPosition();
    }
    host.add(frames, start, bandwidth);

    if (stamped)
    {
        if (block.writeStampNs != lastStamp || ! writer.isAnchored())
            writer.add(static_cast<int64_t>(block.writeIndex), static_cast<int64_t>(block.writeStampNs), bandwidth);
    }
    else if (seenBlock && block.writeIndex != lastWriteIndex)
    {
        if (block.writeIndex > lastWriteIndex)
        {
            // A burst after a wait is no measure of the writes' size.
            const auto written = static_cast<double>(block.writeIndex - lastWriteIndex);
            if (framesPerWrite == 0.0)
                framesPerWrite = written;
            else if (written <= 1.5 * framesPerWrite)
                framesPerWrite += writeAveraging * (written - framesPerWrite);
        }
        writer.add(static_cast<int64_t>(block.writeIndex), start, bandwidth);
    }
    lastStamp = block.writeStampNs;
    lastWriteIndex = block.writeIndex;
    seenBlock = true;

    position = knowsWriter() ? writer.frameAt(host.timeOf(static_cast<double>(frames)))
                             : static_cast<double>(block.writeIndex);
    if (! stamped && knowsWriter())
    {
        const double ahead = position - static_cast<double>(block.writeIndex);
        const double blockFrames = block.frames * nominal;
        if (ahead < framesPerWrite + blockFrames)
        {
            const double share = std::min(blockFrames / (aheadSeconds * LiveMicIPC::kSampleRate), 1.0);
            measuredAhead = hasMeasuredAhead ? measuredAhead + share * (ahead - measuredAhead) : ahead;
            hasMeasuredAhead = true;
        }
    }
}
