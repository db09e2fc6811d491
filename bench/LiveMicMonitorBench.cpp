// The Live Mic monitor's steering through the real bundle in our VST3 host, in real time: a
// writer thread writes the ring as the engine does (a 997 Hz tone at -6 dBFS in 20 ms
// packets, each written when it falls due on the writer's clock, stamped as the engine
// stamps its writes), and one instance of the plug-in per cell plays it on a thread of its
// own, its blocks paced by the host's clock: 44.1 and 48 kHz, blocks of 64, 512 and 4096
// frames, the writer's clock 0, +500 and -500 ppm off the host's. Every cell runs twice at
// the same time, with the steering from the clocks (new, the bundle's) and with the older
// steering from the fill (old): the bundle always steers by the clocks, so the old cells run
// the monitor source itself, built with the fill's steering, in live-mic-monitor-runner; one
// host rate and block at a time.
//
// Each cell is a process of its own (this program again with --cell, or
// live-mic-monitor-runner --cell fill) in a mount namespace of its own, with a ring and a
// writer of its own (bench/support/MonitorCell.h): what an instance writes back into its
// ring (its read position, underruns, trims) is its own, as with one plug-in instance
// beside one engine. --busy N keeps N processes of one thread spinning at normal priority
// beside them for the whole run, as other work on a DAW's machine. --realtime runs each cell
// (its host thread and its writer) at SCHED_FIFO 10, as a DAW runs its audio thread and as
// live-mic-e2e runs the engine and the host, so that a loaded machine's scheduling stays out
// of the figures; by default the cells run at normal priority.
//
// After the settling time it prints per cell: wow and flutter RMS and peak (ppm,
// 0.5-200 Hz), THD+N over 100 ms windows (median and worst), the mean pitch (cents), the
// delay's wander (peak to peak), the largest deviation of the speed over 100 ms from the
// clocks' ratio, when the pitch over every 1 s window from then on stays within 50 ppm (a
// tenth of a 500 ppm clock difference) and within 5 ppm of the writer's, clicks (fourth
// difference beyond 1e-3), the ring's underruns and trims over the whole run, and how late
// the latest block of the measured stretch started against its schedule (the machine's
// scheduling).
//
//   live-mic-monitor [--settle SECONDS] [--measure SECONDS] [--busy N] [--realtime]

#include "BusyProcesses.h"
#include "MonitorCell.h"
#include "PluginHost.h"
#include "PrivateWorld.h"
#include "SpawnedProgram.h"
#include "ToneAnalysis.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

struct Cell
{
    double rate = 48000.0;
    int block = 512;
    double offset = 0.0; // the writer's clock against the host's
    bool old = false;
    std::vector<float> out;
    // What the cell's own ring counted over the whole run, and its latest block start.
    uint64_t underruns = 0;
    uint64_t trims = 0;
    double latestBlockMs = 0.0;
};

juce::File bundleWithoutEngine()
{
    const juce::File source(QV_PLUGIN_BUNDLE);
    const auto copy = juce::File("/tmp/live-mic-monitor-no-engine").getChildFile(source.getFileName());
    if (! source.copyDirectoryTo(copy) || ! copy.getChildFile("Contents/Helpers").deleteRecursively())
        return {};
    return copy;
}

/** The bundle as a cell's player: one instance in our VST3 host, monitoring at 0 dB. */
class BundlePlayer final : public qvbench::MonitorCellPlayer
{
public:
    explicit BundlePlayer(std::unique_ptr<juce::AudioPluginInstance> instance) : plugin(std::move(instance)) {}
    ~BundlePlayer() override { plugin->releaseResources(); }

    void processBlock(juce::AudioBuffer<float>& buffer) override { plugin->processBlock(buffer, midi); }

private:
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::MidiBuffer midi;
};

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

/** One cell through the bundle, in a process of its own: `--cell RATE BLOCK OFFSET SETTLE
    SECONDS OUT REALTIME BUNDLE` (see qvbench::runMonitorCell). */
int runCell(char** argv)
{
    const juce::String bundle(argv[9]);
    return qvbench::runMonitorCell(argv + 2, [&](double rate, int block) -> std::unique_ptr<qvbench::MonitorCellPlayer> {
        juce::String error;
        auto plugin = qvtest::loadPlugin(bundle, rate, block, error);
        if (plugin == nullptr)
        {
            std::fprintf(stderr, "cannot load the bundle: %s\n", error.toRawUTF8());
            return nullptr;
        }
        plugin->setPlayConfigDetails(2, 2, rate, block);
        plugin->prepareToPlay(rate, block);
        qvtest::setComponentState(*plugin, qvtest::wrapSettings("<QUORVIN_SETTINGS liveMicMonitor=\"1\" liveMicGainDb=\"0\"/>"));
        return std::make_unique<BundlePlayer>(std::move(plugin));
    });
}

/** The cell's next line that is meant for the bench (the bundle may print lines of its own). */
std::string cellLine(qvtest::SpawnedProgram& program, int limitMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const auto line = program.readLine(static_cast<int>(std::max<int64_t>(left, 1)));
        if (line.empty())
            return {};
        if (line.rfind("cell ", 0) == 0)
            return line.substr(5);
    }
    return {};
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double one = 0.0, five = 0.0;
    in >> one >> five;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f (1 min) / %.1f (5 min)", one, five);
    return text;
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
    if (argc == 10 && juce::String(argv[1]) == "--cell")
        return runCell(argv);
    double settle = 15.0, measure = 25.0;
    int busyCount = 0;
    bool realtime = false;
    for (int i = 1; i < argc; ++i)
    {
        if (juce::String(argv[i]) == "--realtime")
            realtime = true;
        else if (i + 1 >= argc)
            break;
        else if (juce::String(argv[i]) == "--settle")
            settle = std::max(1.0, std::atof(argv[++i]));
        else if (juce::String(argv[i]) == "--measure")
            measure = std::max(2.0, std::atof(argv[++i]));
        else if (juce::String(argv[i]) == "--busy")
            busyCount = std::max(0, std::atoi(argv[++i]));
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    if (! qvbench::enterPrivateWorld())
        return 1;
    const auto bundle = bundleWithoutEngine();
    if (bundle == juce::File())
        return 1;
    const qvbench::BusyProcesses busy(busyCount);

    std::printf("live-mic-monitor: the bundle in our host, real time, %.0f s settling, %.0f s measured, one host rate and\n"
                "block at a time (its three clock offsets, new and old steering: six processes side by side, each with a ring\n"
                "and writer of its own, at %s; the old steering's the monitor source itself, not the bundle); %d busy\n"
                "processes of one thread at normal priority beside them;\n"
                "the machine's other work makes the figures noisy. Load average at the start: %s.\n",
                settle, measure, realtime ? "SCHED_FIFO 10" : "normal priority", busy.size(), loadAverage().c_str());
    std::printf("%-7s %-5s %-5s | %-88s | %s\n", "rate", "block", "ppm",
                "new: W&F rms/peak ppm, THD+N med/worst dB, cents, wander us, speed ppm, learnt 50/5 ppm s, clicks, "
                "underruns, trims, latest block ms",
                "old: the same");
    const double seconds = settle + measure;
    const auto folder = juce::File("/tmp/live-mic-monitor-cells");
    folder.createDirectory();
    for (const double rate : { 44100.0, 48000.0 })
        for (const int block : { 64, 512, 4096 })
        {
            std::vector<Cell> cells;
            std::vector<std::unique_ptr<qvtest::SpawnedProgram>> programs;
            for (const bool old : { false, true })
                for (const double offset : { 0.0, 500.0e-6, -500.0e-6 })
                {
                    Cell cell;
                    cell.rate = rate, cell.block = block, cell.offset = offset, cell.old = old;
                    cells.push_back(cell);
                    char args[5][32];
                    std::snprintf(args[0], sizeof args[0], "%.0f", rate);
                    std::snprintf(args[1], sizeof args[1], "%d", block);
                    std::snprintf(args[2], sizeof args[2], "%.9g", offset);
                    std::snprintf(args[3], sizeof args[3], "%.6f", settle);
                    std::snprintf(args[4], sizeof args[4], "%.6f", seconds);
                    const auto out = folder.getChildFile("cell" + juce::String(static_cast<int>(programs.size())) + ".f32");
                    std::vector<std::string> command { self, "--cell" };
                    if (old)
                        command = { QV_MONITOR_RUNNER, "--cell", "fill" };
                    for (const auto* arg : { args[0], args[1], args[2], args[3], args[4] })
                        command.emplace_back(arg);
                    command.push_back(out.getFullPathName().toStdString());
                    command.emplace_back(realtime ? "1" : "0");
                    if (! old)
                        command.push_back(bundle.getFullPathName().toStdString());
                    programs.push_back(std::make_unique<qvtest::SpawnedProgram>(command));
                }
            for (auto& program : programs)
                if (cellLine(*program, 120000) != "ready")
                {
                    std::fprintf(stderr, "a cell did not start: %s\n", program->errorText().c_str());
                    return 1;
                }
            const int64_t hostStart = steadyNs() + 500000000;
            for (auto& program : programs)
                program->sendLine(std::to_string(hostStart));
            for (size_t i = 0; i < programs.size(); ++i)
            {
                std::istringstream done(cellLine(*programs[i], static_cast<int>((seconds + 120.0) * 1000.0)));
                std::string word;
                done >> word >> cells[i].underruns >> cells[i].trims >> cells[i].latestBlockMs;
                std::ifstream samples(folder.getChildFile("cell" + juce::String(static_cast<int>(i)) + ".f32").getFullPathName().toStdString(),
                                      std::ios::binary | std::ios::ate);
                if (word != "done" || ! samples)
                {
                    std::fprintf(stderr, "a cell did not finish: %s\n", programs[i]->errorText().c_str());
                    return 1;
                }
                cells[i].out.resize(static_cast<size_t>(samples.tellg()) / sizeof(float));
                samples.seekg(0);
                samples.read(reinterpret_cast<char*>(cells[i].out.data()), static_cast<std::streamsize>(cells[i].out.size() * sizeof(float)));
            }
            programs.clear();
            folder.deleteRecursively();
            folder.createDirectory();
            for (size_t i = 0; i < 3; ++i)
            {
                std::printf("%-7.0f %-5d %+-5.0f", rate, block, cells[i].offset * 1e6);
                for (const Cell* c : { &cells[i], &cells[i + 3] })
                {
                    const auto f = analyse(*c, settle);
                    std::printf(" | %6.1f %7.1f %7.1f %7.1f %+8.4f %7.0f %8.1f %5.1f %5.1f %3d %3llu %3llu %6.2f",
                                f.steadiness.wowRmsPpm, f.steadiness.wowPeakPpm, f.steadiness.medianThdNDb,
                                f.steadiness.worstThdNDb, f.steadiness.meanCents, f.steadiness.delayWanderUs, f.worstSpeedPpm,
                                f.learntWithin50, f.learntWithin5, f.clicks, static_cast<unsigned long long>(c->underruns),
                                static_cast<unsigned long long>(c->trims), c->latestBlockMs);
                }
                std::printf("\n");
            }
        }
    folder.deleteRecursively();
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    std::printf("targets: W&F <= 20 / 50 ppm, THD+N <= -100 dB in every window, pitch within 0.01 cents, wander <= 200 us,\n"
                "speed within 100 ppm (1e6: the tone missing in a window), 500 ppm learnt within 15 s (every 1 s window's pitch\n"
                "within 50 ppm, a tenth of it, from then on; and when within 5 ppm), no underrun, trim or click\n");
    return 0;
}
