// process-block: what one audio block costs in Quorvin.vst3 when nothing is playing,
// next to a pass-through plug-in built the same way, both loaded in our VST3 host.
// Prints mean and p99.9 per block over many blocks at 48 kHz for 64 and 512 frames,
// the ratio of the two plug-ins, and the allocations and lock acquisitions counted on
// the calling thread during processing (host wrapper and plug-in together; the
// framework's plug-in wrapper takes its callback lock once per block in both).
//
//   process-block [--blocks=N]

#include "NoDisplay.h"
#include "PluginHost.h"
#include "PrivateWorld.h"
#include "RealtimeProbe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <vector>

namespace
{
struct Figures
{
    double meanUs = 0, medianUs = 0, p999Us = 0;
    double allocationsPerBlock = 0, locksPerBlock = 0;
};

Figures summarise(std::vector<double>& times, const qvtest::rtprobe::Counts& counts, int probed)
{
    Figures f;
    f.meanUs = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
    std::sort(times.begin(), times.end());
    f.medianUs = times[times.size() / 2];
    f.p999Us = times[std::min(times.size() - 1, static_cast<size_t>(static_cast<double>(times.size()) * 0.999))];
    f.allocationsPerBlock = static_cast<double>(counts.allocations) / probed;
    f.locksPerBlock = static_cast<double>(counts.locks) / probed;
    return f;
}

/** Times the plug-ins block by block in turn, so that changes of machine load
    during the run fall on all of them alike. */
std::vector<Figures> measure(const std::vector<juce::AudioPluginInstance*>& plugins, int frames, int blocks)
{
    const size_t n = plugins.size();
    std::vector<juce::AudioBuffer<float>> buffers(n, juce::AudioBuffer<float>(2, frames));
    juce::MidiBuffer midi;
    for (size_t p = 0; p < n; ++p)
    {
        plugins[p]->prepareToPlay(48000.0, frames);
        qvtest::fillTestSignal(buffers[p], 3);
        for (int i = 0; i < 5000; ++i)
            plugins[p]->processBlock(buffers[p], midi);
    }

    std::vector<std::vector<double>> times(n);
    for (auto& t : times)
        t.reserve(static_cast<size_t>(blocks));
    for (int i = 0; i < blocks; ++i)
    {
        for (size_t p = 0; p < n; ++p)
        {
            const auto t0 = std::chrono::steady_clock::now();
            plugins[p]->processBlock(buffers[p], midi);
            const auto t1 = std::chrono::steady_clock::now();
            times[p].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }

    std::vector<Figures> out;
    constexpr int probed = 10000;
    for (size_t p = 0; p < n; ++p)
    {
        qvtest::rtprobe::arm();
        for (int i = 0; i < probed; ++i)
            plugins[p]->processBlock(buffers[p], midi);
        const auto counts = qvtest::rtprobe::disarm();
        plugins[p]->releaseResources();
        out.push_back(summarise(times[p], counts, probed));
    }
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    int blocks = 100000;
    for (int i = 1; i < argc; ++i)
        if (juce::String(argv[i]).startsWith("--blocks="))
            blocks = std::max(1000, juce::String(argv[i]).fromFirstOccurrenceOf("=", false, false).getIntValue());

    // The plug-in launches the engine: it runs where it reaches nothing of the machine.
    if (! qvbench::enterPrivateWorld())
        return 1;
    qvtest::detachFromDisplays();
    juce::ScopedJuceInitialiser_GUI juce;
    struct Subject
    {
        const char* name;
        const char* bundle;
        std::unique_ptr<juce::AudioPluginInstance> plugin;
    };
    Subject subjects[] = { { "pass-through", QV_PASSTHROUGH_BUNDLE, nullptr }, { "Quorvin", QV_PLUGIN_BUNDLE, nullptr } };
    for (auto& s : subjects)
    {
        juce::String error;
        s.plugin = qvtest::loadPlugin(s.bundle, 48000.0, 512, error);
        if (s.plugin == nullptr)
        {
            std::fprintf(stderr, "cannot load %s: %s\n", s.bundle, error.toRawUTF8());
            return 1;
        }
    }

    std::printf("process-block: 48000 Hz, stereo, %d timed blocks per row, idle (nothing playing)\n\n", blocks);
    std::printf("%-13s %6s %10s %10s %10s %12s %12s\n", "plug-in", "frames", "mean us", "median us", "p99.9 us", "allocs/block",
                "locks/block");
    Figures results[2][2];
    const int sizes[] = { 64, 512 };
    for (int k = 0; k < 2; ++k)
    {
        const auto figures = measure({ subjects[0].plugin.get(), subjects[1].plugin.get() }, sizes[k], blocks);
        for (int s = 0; s < 2; ++s)
        {
            results[s][k] = figures[static_cast<size_t>(s)];
            const auto& f = results[s][k];
            std::printf("%-13s %6d %10.3f %10.3f %10.3f %12.3f %12.3f\n", subjects[s].name, sizes[k], f.meanUs, f.medianUs, f.p999Us,
                        f.allocationsPerBlock, f.locksPerBlock);
        }
    }
    std::printf("\nQuorvin / pass-through (goal: mean within 1.2x; no allocation or lock beyond the pass-through's)\n");
    for (int k = 0; k < 2; ++k)
    {
        const auto& q = results[1][k];
        const auto& p = results[0][k];
        std::printf("  %4d frames: mean %.2fx, median %.2fx, p99.9 %.2fx, extra allocs/block %.3f, extra locks/block %.3f\n", sizes[k],
                    q.meanUs / p.meanUs, q.medianUs / p.medianUs, q.p999Us / p.p999Us, q.allocationsPerBlock - p.allocationsPerBlock,
                    q.locksPerBlock - p.locksPerBlock);
    }
    return 0;
}
