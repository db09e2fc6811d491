#pragma once

// The ways hosts call a plug-in's process within the cycles of their audio clock, for the
// tests and benches that play Live Mic as a host calls it. A cycle is what the host's clock
// asks for at once; its calls follow each other at once, the first at the cycle's start:
// - plain: 512-frame cycles, one call each;
// - random: one call per cycle of 1 to 4096 frames, with runs of one-frame calls (a host
//   whose device asks for what it needs when it needs it);
// - mostlySplit: 1024-frame cycles, nine in ten cut into two to four calls at random points
//   (automation, loop points, a host splitting at every event);
// - splitOneInFifty: 1024-frame cycles, one in fifty cut once at a random point.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace qvtest
{
enum class CallPattern
{
    plain,
    random,
    mostlySplit,
    splitOneInFifty
};

inline const char* callPatternName(CallPattern pattern)
{
    switch (pattern)
    {
        case CallPattern::plain: return "512-frame calls";
        case CallPattern::random: return "random 1..4096";
        case CallPattern::mostlySplit: return "mostly split";
        case CallPattern::splitOneInFifty: return "1 in 50 split";
    }
    return "?";
}

/** The largest call a pattern makes: what the host announces. */
inline int largestCall(CallPattern pattern)
{
    return pattern == CallPattern::plain ? 512 : pattern == CallPattern::random ? 4096 : 1024;
}

/** The cycles of a pattern, one after the other, each as the sizes of its calls. */
class HostCallPattern
{
public:
    explicit HostCallPattern(CallPattern chosen, unsigned seed = 54) : pattern(chosen), random(seed) {}

    /** The next cycle's calls (frames each, in order; their sum is the cycle's frames). */
    const std::vector<int>& nextCycle()
    {
        calls.clear();
        switch (pattern)
        {
            case CallPattern::plain: calls.push_back(512); break;
            case CallPattern::random:
                if (oneFrameRun > 0)
                {
                    --oneFrameRun;
                    calls.push_back(1);
                }
                else if (uniform(1, 40) == 1)
                {
                    oneFrameRun = uniform(1, 64) - 1;
                    calls.push_back(1);
                }
                else
                    calls.push_back(uniform(1, 4096));
                break;
            case CallPattern::mostlySplit:
                if (uniform(1, 10) == 1)
                    calls.push_back(1024);
                else
                    cut(1024, uniform(2, 4));
                break;
            case CallPattern::splitOneInFifty:
                if (uniform(1, 50) == 1)
                    cut(1024, 2);
                else
                    calls.push_back(1024);
                break;
        }
        return calls;
    }

private:
    int uniform(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); }

    /** `frames` in `pieces` calls of at least one frame each, cut at random points. */
    void cut(int frames, int pieces)
    {
        std::vector<int> points;
        while (static_cast<int>(points.size()) < pieces - 1)
        {
            const int at = uniform(1, frames - 1);
            if (std::find(points.begin(), points.end(), at) == points.end())
                points.push_back(at);
        }
        std::sort(points.begin(), points.end());
        int last = 0;
        for (const int at : points)
        {
            calls.push_back(at - last);
            last = at;
        }
        calls.push_back(frames - last);
    }

    CallPattern pattern;
    std::mt19937 random;
    std::vector<int> calls;
    int oneFrameRun = 0;
};
} // namespace qvtest
