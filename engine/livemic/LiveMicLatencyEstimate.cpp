#include "livemic/LiveMicLatencyEstimate.h"

#include "LiveMicIPC.h"

#include <algorithm>
#include <cmath>
#include <limits>

void LiveMicLatencyEstimate::reset(int packetMs)
{
    packetNs = static_cast<int64_t>(std::max(1, packetMs)) * 1'000'000;
    buckets = 0;
    newest = 0;
    newestStartNs = 0;
    smoothedNs = 0.0;
    samples = 0;
    measured = false;
}

int64_t LiveMicLatencyEstimate::offsetOf(int64_t seq, uint64_t arrivalNs) const
{
    return static_cast<int64_t>(arrivalNs) - seq * packetNs;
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
    // phone clock that drifts against ours moves it along.
    const int64_t offset = offsetOf(seq, arrivalNs);
    if (buckets == 0 || arrivalNs - newestStartNs >= kBucketNs)
    {
        newest = buckets == 0 ? 0 : (newest + 1) % kBuckets;
        buckets = std::min(kBuckets, buckets + 1);
        minima[newest] = offset;
        newestStartNs = arrivalNs;
        return;
    }
    minima[newest] = std::min(minima[newest], offset);
}

void LiveMicLatencyEstimate::written(int64_t seq, uint64_t arrivalNs, uint64_t nowNs, uint64_t framesAhead)
{
    if (buckets == 0)
        return;
    const int64_t transit = std::max<int64_t>(0, offsetOf(seq, arrivalNs) - floor());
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
