// The Live Mic monitor's steering through the real bundle in our VST3 host, in real time: a
// writer thread writes the ring as the engine does (a 997 Hz tone at -6 dBFS in 20 ms
// packets, each written when it falls due on the writer's clock, stamped as the engine
// stamps its writes), and one instance of the plug-in per cell plays it on a thread of its
// own, its blocks paced by the host's clock: 44.1 and 48 kHz, blocks of 64, 512 and 4096
// frames, the writer's clock 0, +500 and -500 ppm off the host's. Every cell runs twice at
// the same time, with the steering from the clocks (new) and with the older steering from
// the fill (old, QUORVIN_LIVE_MIC_STEERING=fill); one host rate and block at a time. After the settling time it prints per
// cell: wow and flutter RMS and peak (ppm, 0.5-200 Hz), THD+N over 100 ms windows (median
// and worst), the mean pitch (cents), the delay's wander (peak to peak), the largest
// deviation of the speed over 100 ms from the clocks' ratio, when the pitch over every 1 s
// window from then on stays within 50 ppm (a tenth of a 500 ppm clock difference) and
// within 5 ppm of the writer's, and clicks (fourth difference beyond 1e-3).
//
//   live-mic-monitor [--settle SECONDS] [--measure SECONDS]

#include "LiveMicIPC.h"
#include "PluginHost.h"
#include "NoDisplay.h"
#include "PrivateWorld.h"
#include "TestRingWriter.h"
#include "ToneAnalysis.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Cell
{
    double rate;
    int block;
    double offset; // the writer's clock against the host's
    bool old;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::vector<float> out;
    std::thread thread;
};

juce::File bundleWithoutEngine()
{
    const juce::File source(QV_PLUGIN_BUNDLE);
    const auto copy = juce::File("/tmp/live-mic-monitor-no-engine").getChildFile(source.getFileName());
    if (! source.copyDirectoryTo(copy) || ! copy.getChildFile("Contents/Helpers").deleteRecursively())
        return {};
    return copy;
}


/** Plays the cell's blocks on the host's clock (slower than the writer's by its offset). */
void play(Cell& cell, Clock::time_point start, double seconds)
{
    juce::AudioBuffer<float> buffer(2, cell.block);
    juce::MidiBuffer midi;
    const auto blocks = static_cast<int64_t>(seconds * cell.rate / cell.block);
    cell.out.reserve(static_cast<size_t>(blocks * cell.block));
    const double blockNs = 1.0e9 * cell.block / cell.rate * (1.0 + cell.offset);
    for (int64_t i = 0; i < blocks; ++i)
    {
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(i) * blockNs)));
        buffer.clear();
        cell.plugin->processBlock(buffer, midi);
        cell.out.insert(cell.out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + cell.block);
    }
}

struct Figures
{
    qvtest::ToneSteadiness steadiness;
    double worstSpeedPpm = 0.0;
    double learntWithin50 = -1.0; // s: the pitch over every 1 s window from then on within 50 ppm
    double learntWithin5 = -1.0;  // and within 5 ppm
    int clicks = 0;
};

Figures analyse(const Cell& cell, double settle)
{
    Figures f;
    const double hz = 997.0 * (1.0 + cell.offset);
    const auto from = static_cast<size_t>(settle * cell.rate);
    if (cell.out.size() <= from)
        return f;
    const std::vector<float> measured(cell.out.begin() + static_cast<std::ptrdiff_t>(from), cell.out.end());
    f.steadiness = qvtest::measureSteadiness(measured, cell.rate, hz);
    // The pitch over 100 ms windows from the start: its largest deviation once settled; and
    // over 1 s windows (ten of them, sliding by 100 ms), when it came within 50 ppm (a tenth
    // of the 500 ppm clock difference) and within 5 ppm of the writer's for good: the learnt
    // ratio as the output plays it (the level's correction on top).
    const auto whole = qvtest::measureSteadiness(cell.out, cell.rate, hz);
    for (size_t k = 0; k < whole.windowPpm.size(); ++k)
    {
        const double ppm = whole.windowPpm[k];
        const double t = 0.1 * static_cast<double>(k + 1);
        if (t > settle)
            f.worstSpeedPpm = std::max(f.worstSpeedPpm, std::isnan(ppm) ? 1.0e6 : std::abs(ppm));
    }
    f.learntWithin50 = f.learntWithin5 = 0.0;
    for (size_t k = 0; k + 10 <= whole.windowPpm.size(); ++k)
    {
        double sum = 0.0;
        for (size_t j = k; j < k + 10; ++j)
            sum += whole.windowPpm[j];
        const double ppm = sum / 10.0; // NaN where the tone was missing in any of them
        const double end = 0.1 * static_cast<double>(k + 10);
        if (! (std::abs(ppm) <= 50.0))
            f.learntWithin50 = end;
        if (! (std::abs(ppm) <= 5.0))
            f.learntWithin5 = end;
    }
    for (size_t at = from; at + 4096 <= cell.out.size(); at += 4096)
        if (qvtest::largestFourthDifference(std::vector<float>(cell.out.begin() + static_cast<std::ptrdiff_t>(at),
                                                               cell.out.begin() + static_cast<std::ptrdiff_t>(at + 4096)))
            > 1.0e-3)
            ++f.clicks;
    return f;
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    double settle = 15.0, measure = 25.0;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        if (juce::String(argv[i]) == "--settle")
            settle = std::max(1.0, std::atof(argv[i + 1]));
        else if (juce::String(argv[i]) == "--measure")
            measure = std::max(2.0, std::atof(argv[i + 1]));
    }
    if (! qvbench::enterPrivateWorld())
        return 1;
    qvtest::detachFromDisplays();
    const auto bundle = bundleWithoutEngine();
    if (bundle == juce::File())
        return 1;
    juce::ScopedJuceInitialiser_GUI juce;

    std::printf("live-mic-monitor: the bundle in our host, real time, %.0f s settling, %.0f s measured, one host rate and\n"
                "block at a time (its three clock offsets, new and old steering, six instances side by side); the machine's\n"
                "other work makes the figures noisy.\n",
                settle, measure);
    std::printf("%-7s %-5s %-5s | %-70s | %s\n", "rate", "block", "ppm",
                "new: W&F rms/peak ppm, THD+N med/worst dB, cents, wander us, speed ppm, learnt 50/5 ppm s, clicks", "old: the same");
    uint64_t underruns = 0, trims = 0;
    qvtest::TestRingWriter writer(LiveMicIPC::file());
    for (const double rate : { 44100.0, 48000.0 })
        for (const int block : { 64, 512, 4096 })
        {
            std::vector<std::unique_ptr<Cell>> cells;
            for (const bool old : { false, true })
                for (const double offset : { 0.0, 500.0e-6, -500.0e-6 })
                {
                    auto cell = std::make_unique<Cell>(Cell { rate, block, offset, old, nullptr, {}, {} });
                    if (old)
                        ::setenv("QUORVIN_LIVE_MIC_STEERING", "fill", 1);
                    juce::String error;
                    cell->plugin = qvtest::loadPlugin(bundle.getFullPathName(), rate, block, error);
                    ::unsetenv("QUORVIN_LIVE_MIC_STEERING");
                    if (cell->plugin == nullptr)
                    {
                        std::fprintf(stderr, "cannot load the bundle: %s\n", error.toRawUTF8());
                        return 1;
                    }
                    cell->plugin->setPlayConfigDetails(2, 2, rate, block);
                    cell->plugin->prepareToPlay(rate, block);
                    qvtest::setComponentState(*cell->plugin,
                                              qvtest::wrapSettings("<QUORVIN_SETTINGS liveMicMonitor=\"1\" liveMicGainDb=\"0\"/>"));
                    cells.push_back(std::move(cell));
                }

            const uint64_t underrunsBefore = writer.ring().underrunCount.load(), trimsBefore = writer.ring().latencyTrimCount.load();
            writer.start(static_cast<uint64_t>(rate) + static_cast<uint64_t>(block));
            {
                qvtest::PacedRingWriter engine(writer, [](uint64_t f) {
                    return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(f) / 48000.0));
                });
                const auto hostStart = Clock::now() + std::chrono::milliseconds(200);
                for (auto& cell : cells)
                {
                    Cell* c = cell.get();
                    cell->thread = std::thread([c, hostStart, settle, measure] { play(*c, hostStart, settle + measure); });
                }
                for (auto& cell : cells)
                    cell->thread.join();
            }
            writer.stop();
            underruns += writer.ring().underrunCount.load() - underrunsBefore;
            trims += writer.ring().latencyTrimCount.load() - trimsBefore;
            for (size_t i = 0; i < 3; ++i)
            {
                std::printf("%-7.0f %-5d %+-5.0f", rate, block, cells[i]->offset * 1e6);
                for (const Cell* c : { cells[i].get(), cells[i + 3].get() })
                {
                    const auto f = analyse(*c, settle);
                    std::printf(" | %6.1f %7.1f %7.1f %7.1f %+8.4f %7.0f %8.1f %5.1f %5.1f %3d", f.steadiness.wowRmsPpm,
                                f.steadiness.wowPeakPpm, f.steadiness.medianThdNDb, f.steadiness.worstThdNDb,
                                f.steadiness.meanCents, f.steadiness.delayWanderUs, f.worstSpeedPpm, f.learntWithin50,
                                f.learntWithin5, f.clicks);
                }
                std::printf("\n");
            }
            for (auto& cell : cells)
            {
                cell->plugin->releaseResources();
                cell->plugin.reset();
            }
        }
    std::printf("underruns in the rings (all instances): %llu, trims %llu\n", static_cast<unsigned long long>(underruns),
                static_cast<unsigned long long>(trims));
    std::printf("targets: W&F <= 20 / 50 ppm, THD+N <= -100 dB in every window, pitch within 0.01 cents, wander <= 200 us,\n"
                "speed within 100 ppm (1e6: the tone missing in a window), 500 ppm learnt within 15 s (every 1 s window's pitch\n"
                "within 50 ppm, a tenth of it, from then on; and when within 5 ppm), no click\n");
    return 0;
}
