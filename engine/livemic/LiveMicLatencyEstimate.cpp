#include "livemic/LiveMicLatencyEstimate.h"

#include "LiveMicIPC.h"

#include <algorithm>
#include <cmath>
#include <limits>

void LiveMicLatencyEstimate::reset(int packetMs)
{
    packetNs = static_cast<int64_t>(std::clamp(packetMs, 1, kMaxPacketMs)) * 1'000'000;
    anchorSeq = 0;
    anchorArrivalNs = 0;
    buckets = 0;
    newest = 0;
    newestStartNs = 0;
    smoothedNs = 0.0;
    samples = 0;
    measured = false;
}

std::optional<int64_t> LiveMicLatencyEstimate::offsetOf(int64_t seq, uint64_t arrivalNs) const
{
    if (buckets == 0)
        return std::nullopt;
    int64_t packets = 0;
    if (__builtin_sub_overflow(seq, anchorSeq, &packets) || packets > kMaxSpanPackets || packets < -kMaxSpanPackets)
        return std::nullopt;
    const bool later = arrivalNs >= anchorArrivalNs;
    const uint64_t apart = later ? arrivalNs - anchorArrivalNs : anchorArrivalNs - arrivalNs;
    if (apart > kMaxSpanNs)
        return std::nullopt;
    // Both terms are below 2^60 in size: their difference cannot overflow.
    const int64_t elapsed = later ? static_cast<int64_t>(apart) : -static_cast<int64_t>(apart);
    return elapsed - packets * packetNs;
}

void LiveMicLatencyEstimate::anchorAt(int64_t seq, uint64_t arrivalNs)
{
    anchorSeq = seq;
    anchorArrivalNs = arrivalNs;
    buckets = 1;
    newest = 0;
    minima[0] = 0;
    newestStartNs = arrivalNs;
}

int64_t LiveMicLatencyEstimate::floor() const
{
    int64_t out = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < buckets; ++i)
        out = std::min(out, minima[i]);
    return out;
}

void LiveMicLatencyEstimate::arrived(int64_t seq, uint64_t arrivalNs)
{
    // The minimum over the last two seconds or so, kept in half-second buckets so that a
    // phone clock that drifts against ours moves it along. A first packet, and one that
    // cannot belong to the stream measured so far (its number or its time jumped by more
    // than any link delays a packet), anchors the measurement afresh.
    const auto offset = offsetOf(seq, arrivalNs);
    if (!offset || *offset - floor() > kMaxTransitNs || floor() - *offset > kMaxTransitNs)
    {
        anchorAt(seq, arrivalNs);
        return;
    }
    if (arrivalNs - newestStartNs >= kBucketNs)
    {
        newest = (newest + 1) % kBuckets;
        buckets = std::min(kBuckets, buckets + 1);
        minima[newest] = *offset;
        newestStartNs = arrivalNs;
        return;
    }
    minima[newest] = std::min(minima[newest], *offset);
}

void LiveMicLatencyEstimate::written(int64_t seq, uint64_t arrivalNs, uint64_t nowNs, uint64_t framesAhead)
{
    if (buckets == 0)
        return;
    // A packet from before the last fresh start has no transit against it; its wait and the
    // audio ahead of it still count.
    const auto offset = offsetOf(seq, arrivalNs);
    const int64_t transit = offset ? std::max<int64_t>(0, *offset - floor()) : 0;
    const int64_t wait = nowNs > arrivalNs ? static_cast<int64_t>(nowNs - arrivalNs) : 0;
    const double ahead = static_cast<double>(framesAhead) * 1e9 / LiveMicIPC::kSampleRate;
    const double sample = static_cast<double>(transit) + static_cast<double>(wait) + ahead;
    // The mean of the first packets, then a running average over about the last 32, so that
    // the start of a session (the plug-in still priming) fades out of it quickly.
    samples += 1;
    measured = true;
    smoothedNs += (sample - smoothedNs) * std::max(kSmoothing, 1.0 / static_cast<double>(samples));
}

std::optional<int> LiveMicLatencyEstimate::ms() const
{
    if (!measured)
        return std::nullopt;
    return static_cast<int>(std::lround(std::min(smoothedNs / 1e6, 1e9)));
}
