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
} // namespace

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
    position = 0.0;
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
        // A writer that starts or stops stamping: what was learnt does not carry over.
        stamped = stamps;
        reset();
    }
    const auto frames = static_cast<int64_t>(block.hostFrames);
    if (host.isAnchored())
    {
        const auto predicted = host.timeOf(static_cast<double>(frames));
        const double late = static_cast<double>(block.startNs - predicted.base) - predicted.offset;
        if (std::abs(late) > hostGapNs + 2.0e9 * block.frames / hostRate)
            host.forgetPosition();
    }
    host.add(frames, block.startNs, bandwidth);
    if (stamped && block.stampFitsIndex && (block.writeStampNs != lastStamp || ! writer.isAnchored()))
        writer.add(static_cast<int64_t>(block.writeIndex), static_cast<int64_t>(block.writeStampNs), bandwidth);
    if (block.stampFitsIndex)
        lastStamp = block.writeStampNs;

    position = knowsWriter() ? writer.frameAt(host.timeOf(static_cast<double>(frames)))
                             : static_cast<double>(block.writeIndex);
}
