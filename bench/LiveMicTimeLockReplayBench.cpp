// live-mic-time-lock-replay: the write stamps a real engine left in the ring, fed offline to
// the writer's time lock as the monitor feeds it, beside plainer fits of the same writes.
//
//   live-mic-time-lock-replay PROBE.json [PROBE.json ...] [--track]
//
// PROBE.json is what bench/live-mic-e2e --dump keeps of a steady-tone cell (the ring's header
// read every 2 ms: its write index and the stamp of its last write). The stand-in phone and
// the engine run on one machine's clock there, so the writer's true offset against the
// steady clock is 0 and every figure is an error. For each file, from 10 s and from 20 s on
// (seconds since the first write), the largest offset each estimate gives at the first write
// of each second, in ppm:
//   lock       LiveMicTimeLock, as the monitor's clock estimate runs it;
//   squares    the least-squares line through every write so far (the baseline: what
//              fitting the stamps plainly gives; the lock's figure is printed as its ratio);
//   floor      the least-squares line through the second-earliest write of each 2 s;
//   ceiling    the same through the second-latest (an edge of the link's delay, where that
//              edge is sharp);
//   error      the least-squares line's own standard error at that second (its spread about
//              the line, the writes' number and span): what the writes allow a fit;
// and the wander of the whole record's writes about its own least-squares line over 2 s
// stretches, peak to peak (ms): the second-earliest, the median and the second-latest. A
// delay that drifts by that much over tens of seconds, shared by every write, looks the
// same to any estimate as a clock that many ppm off over that time. --track prints every
// second's estimates.

#include "ProbeWrites.h"
#include "livemic/LiveMicLineFit.h"
#include "livemic/LiveMicTimeLock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr double ringRate = 48000.0;
constexpr double nominalNs = 1.0e9 / ringRate;
constexpr double chunkSeconds = 2.0;

struct Write
{
    int64_t frame = 0;
    int64_t ns = 0;
    double x = 0.0; // seconds of frames since the first write
    double y = 0.0; // ms of lateness against the nominal line through the first write
};

struct Line
{
    double slopePpm = 0.0; // of lateness: + is a writer slower than nominal
    double errorPpm = 0.0;
    LiveMicLineFit fit;
};

Line leastSquares(const std::vector<Write>& writes, size_t count)
{
    Line line;
    for (size_t i = 0; i < count; ++i)
        line.fit.add(writes[i].frame, writes[i].ns);
    if (count >= 3 && line.fit.hasSlope())
    {
        line.slopePpm = (line.fit.slope() / nominalNs - 1.0) * 1.0e6;
        line.errorPpm = line.fit.slopeError() / nominalNs * 1.0e6;
    }
    return line;
}

/** The k-th earliest (k > 0) or k-th latest (k < 0) write of each whole chunk before `count`. */
std::vector<Write> edgeOfChunks(const std::vector<Write>& writes, size_t count, int k)
{
    std::vector<Write> edge;
    size_t from = 0;
    while (from < count)
    {
        const double end = std::floor(writes[from].x / chunkSeconds + 1.0) * chunkSeconds;
        size_t to = from;
        while (to < count && writes[to].x < end)
            ++to;
        if (to == count && (count == writes.size() || writes[count].x < end))
            break; // the last chunk is not over yet
        std::vector<Write> chunk(writes.begin() + static_cast<std::ptrdiff_t>(from), writes.begin() + static_cast<std::ptrdiff_t>(to));
        const size_t pick = static_cast<size_t>(std::abs(k)) - 1;
        if (chunk.size() > pick)
        {
            std::sort(chunk.begin(), chunk.end(), [](const Write& a, const Write& b) { return a.y < b.y; });
            edge.push_back(k > 0 ? chunk[pick] : chunk[chunk.size() - 1 - pick]);
        }
        from = to;
    }
    return edge;
}

std::vector<Write> readWrites(const std::string& path)
{
    std::vector<Write> writes;
    for (const auto& w : qvbench::readProbeWrites(path))
        writes.push_back({ w.frame, w.ns });
    for (auto& w : writes)
    {
        w.x = static_cast<double>(w.frame - writes.front().frame) / ringRate;
        w.y = static_cast<double>(w.ns - writes.front().ns) * 1.0e-6 - w.x * 1.0e3;
    }
    return writes;
}

struct Worst
{
    double lock = 0.0, squares = 0.0, floor = 0.0, ceiling = 0.0, error = 0.0;
    void take(double l, double s, double f, double c, double e)
    {
        lock = std::max(lock, std::abs(l)), squares = std::max(squares, std::abs(s));
        floor = std::max(floor, std::abs(f)), ceiling = std::max(ceiling, std::abs(c));
        error = std::max(error, e);
    }
};

void replay(const std::string& path, bool track)
{
    const auto writes = readWrites(path);
    LiveMicTimeLock lock;
    lock.reset(nominalNs);
    Worst from10, from20;
    int second = 1;
    if (track)
        std::printf("%s\n    s    lock squares   floor ceiling   error (ppm)\n", path.c_str());
    for (size_t i = 0; i < writes.size(); ++i)
    {
        lock.add(writes[i].frame, writes[i].ns, {});
        if (writes[i].x < second)
            continue;
        // The lock's period is ns per frame: a slower writer (longer period) is a positive
        // lateness slope, as the fits below give it.
        const double l = (lock.nsPerFrame() / nominalNs - 1.0) * 1.0e6;
        const auto squares = leastSquares(writes, i + 1);
        const auto floorEdge = edgeOfChunks(writes, i + 1, 2);
        const auto ceilingEdge = edgeOfChunks(writes, i + 1, -2);
        const auto floorLine = leastSquares(floorEdge, floorEdge.size());
        const auto ceilingLine = leastSquares(ceilingEdge, ceilingEdge.size());
        if (track)
            std::printf("  %3d %+7.1f %+7.1f %+7.1f %+7.1f %7.1f\n", second, l, squares.slopePpm, floorLine.slopePpm,
                        ceilingLine.slopePpm, squares.errorPpm);
        if (second >= 10)
            from10.take(l, squares.slopePpm, floorLine.slopePpm, ceilingLine.slopePpm, squares.errorPpm);
        if (second >= 20)
            from20.take(l, squares.slopePpm, floorLine.slopePpm, ceilingLine.slopePpm, squares.errorPpm);
        second = static_cast<int>(writes[i].x) + 1;
    }
    // The wander of the whole record about its own line.
    const auto whole = leastSquares(writes, writes.size());
    std::vector<Write> about = writes;
    for (auto& w : about)
        w.y = whole.fit.residualOf(w.frame, w.ns) * 1.0e-6;
    const auto peakToPeak = [](const std::vector<Write>& v) {
        if (v.empty())
            return 0.0;
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end(), [](const Write& a, const Write& b) { return a.y < b.y; });
        return hi->y - lo->y;
    };
    std::vector<Write> medians;
    for (size_t from = 0; from < about.size();)
    {
        const double end = std::floor(about[from].x / chunkSeconds + 1.0) * chunkSeconds;
        std::vector<Write> chunk;
        for (; from < about.size() && about[from].x < end; ++from)
            chunk.push_back(about[from]);
        std::nth_element(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() / 2), chunk.end(),
                         [](const Write& a, const Write& b) { return a.y < b.y; });
        medians.push_back(chunk[chunk.size() / 2]);
    }
    std::printf("%s: %zu writes over %.1f s, whole record %+.1f ppm; wander over %.0f s stretches (ms, peak to peak): "
                "earliest %.2f, median %.2f, latest %.2f\n",
                path.c_str(), writes.size(), writes.back().x, whole.slopePpm, chunkSeconds,
                peakToPeak(edgeOfChunks(about, about.size(), 2)), peakToPeak(medians), peakToPeak(edgeOfChunks(about, about.size(), -2)));
    const auto row = [](const char* label, const Worst& w) {
        std::printf("  largest |offset| %s: lock %6.1f, squares %6.1f (lock %.2fx), floor %6.1f, ceiling %6.1f; "
                    "squares' own error up to %.1f ppm\n",
                    label, w.lock, w.squares, w.squares > 0.0 ? w.lock / w.squares : 0.0, w.floor, w.ceiling, w.error);
    };
    row("from 10 s", from10);
    row("from 20 s", from20);
}
} // namespace

int main(int argc, char** argv)
{
    bool track = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--track") == 0)
            track = true;
        else
            paths.emplace_back(argv[i]);
    }
    if (paths.empty())
    {
        std::fprintf(stderr, "usage: live-mic-time-lock-replay PROBE.json [PROBE.json ...] [--track]\n");
        return 2;
    }
    try
    {
        for (const auto& path : paths)
            replay(path, track);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "live-mic-time-lock-replay: %s\n", e.what());
        return 1;
    }
    return 0;
}
