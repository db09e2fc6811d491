/*
 * Finds the shift at which the window's audio best lines up with the stretch a splice replaces,
 * then fades from one to the other. choose() only reads the window and returns a plan; blend()
 * needs the same window contents, and a block already filled from that shift.
 */
#include "livemic/LiveMicSplicer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
// Below this mean square (about -70 dBFS) the audio counts as near-silence.
constexpr double nearSilence = 1.0e-7;
} // namespace

LiveMicSplicer::Plan LiveMicSplicer::choose(Direction direction, int wanted, int crossFadeLimit, int most) const noexcept
{
    const int length = std::min(crossFadeLimit, longestCrossFade);
    // With both limits clamped, the furthest read, at[288 + 239], is index 815 of the window's 816
    // frames.
    const int longest = std::min(most, longestShift);
    if (length < shortestCrossFade || longest < shortestShift)
        return {};
    const float* at = frames.data() + longestShift;
    double own = 0.0;
    for (int n = 0; n < length; ++n)
        own += static_cast<double>(at[n]) * at[n];
    // (No std::abs: it is undefined for the most negative int.)
    const int closest = wanted < 0 ? (wanted < -longest ? longest : std::max(-wanted, shortestShift))
                                   : std::clamp(wanted, shortestShift, longest);
    // own is a sum, hence the threshold times length; getting past it also keeps own above zero
    // for the division below.
    if (own < nearSilence * length)
        return { closest, length };

    int best = closest;
    // Below the lowest score, -1, so the first shift tried replaces it.
    double bestScore = -2.0;
    for (int shift = shortestShift; shift <= longest; ++shift)
    {
        const float* other = direction == Direction::remove ? at + shift : at - shift;
        double cross = 0.0, energy = 0.0;
        for (int n = 0; n < length; ++n)
        {
            cross += static_cast<double>(at[n]) * other[n];
            energy += static_cast<double>(other[n]) * other[n];
        }
        const double score = energy > 0.0 ? cross / std::sqrt(own * energy) : -1.0;
        // Of two nearly equal matches the shift closer to what is wanted wins.
        const bool better = score > bestScore + 1.0e-9
                            || (score > bestScore - 1.0e-9 && std::abs(shift - closest) < std::abs(best - closest));
        if (better)
        {
            bestScore = score;
            best = shift;
        }
    }
    return { best, length };
}

void LiveMicSplicer::blend(const Plan& plan, float* block, size_t count) const noexcept
{
    const float* replaced = frames.data() + longestShift;
    // A block shorter than the cross-fade gets a shorter, complete fade.
    const auto length = std::min(static_cast<size_t>(plan.crossFade), count);
    for (size_t n = 0; n < length; ++n)
    {
        // The half-frame offset keeps the fade symmetric: over 16 frames the weight runs from
        // about 0.002 to 0.998.
        const double towards = 0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(n) + 0.5) / static_cast<double>(length));
        block[n] = static_cast<float>((1.0 - towards) * replaced[n] + towards * block[n]);
    }
}
