#include "livemic/LiveMicConcealer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

LiveMicConcealer::LiveMicConcealer() : history(2 * kHistory, 0.0f)
{
    cycle.reserve(kMaxPeriod);
}

void LiveMicConcealer::reset()
{
    std::fill(history.begin(), history.end(), 0.0f);
    historyStart = 0;
    concealing = false;
    position = 0;
    repeatPeriod = 0;
    searched = false;
    framesSinceSearch = 0;
    lastSearchNs = 0;
    searchCount = 0;
    cycle.clear();
    joinStep = 0.0f;
}

size_t LiveMicConcealer::findPeriod(const float* h)
{
    // Normalised correlation of the newest window with the window one candidate period
    // earlier; the best match wins (a multiple of a short period repeats just as well and
    // keeps the phase of a period that is not a whole number of frames more exactly).
    static_assert(kWindow % 4 == 0);
    const float* newest = h + kHistory - kWindow;
    auto dot = [](const float* a, const float* b) {
        // Four sums side by side, which the compiler can keep in vector registers.
        double sum[4] = {};
        for (size_t i = 0; i < kWindow; i += 4)
            for (size_t k = 0; k < 4; ++k)
                sum[k] += static_cast<double>(a[i + k]) * static_cast<double>(b[i + k]);
        return (sum[0] + sum[1]) + (sum[2] + sum[3]);
    };
    const double newestEnergy = dot(newest, newest);

    size_t best = kMinPeriod;
    double bestScore = -2.0;
    if (newestEnergy <= 1e-12)
        return best;
    double energy = 0.0;
    for (size_t p = kMinPeriod; p <= kMaxPeriod; ++p)
    {
        const float* earlier = newest - p;
        // The earlier window's energy moves with it by one frame each candidate (summed
        // afresh now and then, so that rounding cannot build up).
        if ((p - kMinPeriod) % 64 == 0)
            energy = dot(earlier, earlier);
        else
            energy += static_cast<double>(earlier[0]) * earlier[0]
                      - static_cast<double>(earlier[kWindow]) * earlier[kWindow];
        const double cross = dot(newest, earlier);
        if (energy <= 1e-12)
            continue;
        const double score = cross / std::sqrt(newestEnergy * energy);
        if (score > bestScore + 1e-9)
        {
            bestScore = score;
            best = p;
        }
    }
    return best;
}

float LiveMicConcealer::continuation(size_t k) const
{
    float value = cycle[k % cycle.size()];
    if (k < kJoinFrames)
    {
        const double w = 0.5 * (1.0 + std::cos(std::numbers::pi * static_cast<double>(k) / kJoinFrames));
        value += joinStep * static_cast<float>(w);
    }
    return value;
}

float LiveMicConcealer::gainAt(size_t k) const
{
    if (k < kFullLevelFrames)
        return 1.0f;
    if (k >= kFullLevelFrames + kFadeFrames)
        return 0.0f;
    return 1.0f - static_cast<float>(k - kFullLevelFrames) / static_cast<float>(kFadeFrames);
}

void LiveMicConcealer::conceal(size_t n, std::vector<float>& out, uint64_t nowNs)
{
    if (!concealing)
    {
        concealing = true;
        position = 0;
        const bool searchDue = !searched
                               || (framesSinceSearch >= kSearchEveryFrames
                                   && (nowNs < lastSearchNs || nowNs - lastSearchNs >= kSearchEveryNs));
        if (searchDue)
        {
            repeatPeriod = findPeriod(recent());
            searched = true;
            framesSinceSearch = 0;
            lastSearchNs = nowNs;
            ++searchCount;
        }
        // The period repeats seamlessly: its last quarter is faded into the frames that came
        // before its first one, so that a signal that was growing or fading (an onset, a
        // vowel's end) does not step where the repetition wraps around.
        const size_t p = repeatPeriod;
        const float* h = recent();
        cycle.assign(h + kHistory - p, h + kHistory);
        const size_t blend = p / 4;
        for (size_t j = 0; j < blend; ++j)
        {
            const auto w = static_cast<float>((static_cast<double>(j) + 0.5) / static_cast<double>(blend));
            const float before = h[kHistory - p - blend + j];
            cycle[p - blend + j] = cycle[p - blend + j] * (1.0f - w) + before * w;
        }
        // The repetition starts with the frame one period before the one that would follow;
        // its predecessor should equal the last frame played. The difference is eased out.
        joinStep = h[kHistory - 1] - h[kHistory - 1 - repeatPeriod];
    }
    const size_t from = out.size();
    out.reserve(from + n);
    for (size_t i = 0; i < n; ++i, ++position)
        out.push_back(position < kFullLevelFrames + kFadeFrames ? continuation(position) * gainAt(position) : 0.0f);
    // What is played is the signal a later loss continues.
    remember(out.data() + from, n);
}

void LiveMicConcealer::released(std::vector<float>& samples)
{
    if (concealing)
    {
        const size_t fade = std::min(kCrossFadeFrames, samples.size());
        for (size_t i = 0; i < fade; ++i)
        {
            const size_t k = position + i;
            const float from = k < kFullLevelFrames + kFadeFrames ? continuation(k) * gainAt(k) : 0.0f;
            const auto in = static_cast<float>(
                0.5 * (1.0 - std::cos(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(fade))));
            samples[i] = samples[i] * in + from * (1.0f - in);
        }
        concealing = false;
        position = 0;
    }
    remember(samples.data(), samples.size());
}

void LiveMicConcealer::remember(const float* samples, size_t n)
{
    framesSinceSearch = std::min(framesSinceSearch + n, kSearchEveryFrames);
    // Kept as the ring will hold it: a float packet may carry anything.
    auto sane = [](float s) { return std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : (std::isnan(s) ? 0.0f : (s > 0 ? 1.0f : -1.0f)); };
    const size_t from = n > kHistory ? n - kHistory : 0;
    for (size_t i = from; i < n; ++i)
    {
        // Frame k of the ring sits at k and k + kHistory; the oldest frame gives way.
        const float s = sane(samples[i]);
        history[historyStart] = s;
        history[historyStart + kHistory] = s;
        historyStart = historyStart + 1 == kHistory ? 0 : historyStart + 1;
    }
}
