// process-block: what one audio block costs in Quorvin.vst3 when nothing is playing and
// while a take plays in take sync, next to a pass-through plug-in built the same way, all
// loaded in our VST3 host. The take sync instance finds its take in a recordings folder
// under a temporary HOME; the host timeline loops over 16384 frames inside the take.
// Prints mean and p99.9 per block over many blocks at 48 kHz for 64 and 512 frames,
// the ratio of the two plug-ins, and the allocations and lock acquisitions counted on
// the calling thread during processing (host wrapper and plug-in together; the
// framework's plug-in wrapper takes its callback lock once per block in both).
// Then the same with Monitor on and the Live Mic ring streaming (a writer of the bench's
// own fills it between blocks), at 44.1 and 48 kHz; and last the rows of
// process-block-core: the cue, the monitor and both in the processor itself. Each of the
// three phases runs in a world of its own (network and mount namespaces, its own ring
// folder): the hosted plug-in launches the engine 1.5 s after it is prepared, and that
// engine's ring must never meet the writer of a later phase. The Monitor phase is this
// program again, run with --monitor-phase, with Quorvin loaded from a copy of its bundle
// that holds no engine, so that the bench's writer alone owns the ring.
//
//   process-block [--blocks=N]

#include "LiveMicIPC.h"
#include "NoDisplay.h"
#include "PluginHost.h"
#include "ConversionKernels.h"
#include "LoopingTimeline.h"
#include "PrivateWorld.h"
#include "RealtimeProbe.h"
#include "TestRingWriter.h"

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <thread>

#include <cstdlib>
#include <vector>

namespace
{
using qvbench::LoopingTimeline;

/** HOME/Music/Quorvin/Recordings with one 60 s stereo take whose frame 0 sounds at host time 0. */
juce::File makeHomeWithTake()
{
    const auto home = juce::File::createTempFile("process-block-home");
    const auto folder = home.getChildFile("Music/Quorvin/Recordings");
    folder.createDirectory();
    const auto wav = folder.getChildFile("2026-01-01_10-00-00_Bench_48000Hz_16bit_stereo_take.wav");
    const int frames = 48000 * 60;
    {
        // A canonical 44-byte PCM header, then 16-bit stereo noise at a quarter of full scale.
        juce::FileOutputStream out(wav);
        const auto dataBytes = static_cast<uint32_t>(frames * 4);
        out.write("RIFF", 4);
        out.writeInt(static_cast<int>(dataBytes + 36));
        out.write("WAVEfmt ", 8);
        out.writeInt(16);
        out.writeShort(1);
        out.writeShort(2);
        out.writeInt(48000);
        out.writeInt(48000 * 4);
        out.writeShort(4);
        out.writeShort(16);
        out.write("data", 4);
        out.writeInt(static_cast<int>(dataBytes));
        juce::Random random(11);
        for (int i = 0; i < frames * 2; ++i)
            out.writeShort(static_cast<short>(random.nextInt(16384) - 8192));
    }
    wav.withFileExtension("json").replaceWithText(
        "{\"bitDepth\": 16, \"channels\": 2, \"sampleRate\": 48000, \"sizeBytes\": " + juce::String(wav.getSize())
        + ", \"takeId\": \"bench-take\", \"title\": \"Bench\", \"musicTiming\": {\"alignment\": \"measured\", "
          "\"anchors\": [[0, 0, 48000, 0, 0, true, 0]]}}");
    return home;
}

/** Plays until the instance adds its take to silent input (the library lists and loads it first). */
bool waitForTake(juce::AudioPluginInstance& plugin)
{
    LoopingTimeline timeline;
    plugin.setPlayHead(&timeline);
    plugin.prepareToPlay(48000.0, 512);
    juce::MidiBuffer midi;
    bool playing = false;
    for (int i = 0; i < 2000 && ! playing; ++i)
    {
        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        plugin.processBlock(buffer, midi);
        timeline.played += 512;
        playing = buffer.getMagnitude(0, 512) > 0.0f;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    plugin.setPlayHead(nullptr);
    return playing;
}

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
std::vector<Figures> measure(const std::vector<juce::AudioPluginInstance*>& plugins, int frames, int blocks, double rate = 48000.0,
                             const std::function<void()>& beforeBlock = [] {})
{
    const size_t n = plugins.size();
    std::vector<juce::AudioBuffer<float>> buffers(n, juce::AudioBuffer<float>(2, frames));
    std::vector<LoopingTimeline> timelines(n);
    juce::MidiBuffer midi;
    for (size_t p = 0; p < n; ++p)
    {
        plugins[p]->setPlayHead(&timelines[p]);
        plugins[p]->prepareToPlay(rate, frames);
        qvtest::fillTestSignal(buffers[p], 3);
        for (int i = 0; i < 5000; ++i)
        {
            beforeBlock();
            plugins[p]->processBlock(buffers[p], midi);
            timelines[p].played += frames;
        }
    }

    std::vector<std::vector<double>> times(n);
    for (auto& t : times)
        t.reserve(static_cast<size_t>(blocks));
    for (int i = 0; i < blocks; ++i)
    {
        beforeBlock();
        for (size_t p = 0; p < n; ++p)
        {
            const auto t0 = std::chrono::steady_clock::now();
            plugins[p]->processBlock(buffers[p], midi);
            const auto t1 = std::chrono::steady_clock::now();
            timelines[p].played += frames;
            times[p].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
    }

    std::vector<Figures> out;
    constexpr int probed = 10000;
    for (size_t p = 0; p < n; ++p)
    {
        qvtest::rtprobe::Counts counts;
        for (int i = 0; i < probed; ++i)
        {
            beforeBlock(); // the ring writer stands for the engine: not counted
            qvtest::rtprobe::arm();
            plugins[p]->processBlock(buffers[p], midi);
            const auto block = qvtest::rtprobe::disarm();
            timelines[p].played += frames;
            counts.allocations += block.allocations;
            counts.frees += block.frees;
            counts.locks += block.locks;
        }
        plugins[p]->releaseResources();
        plugins[p]->setPlayHead(nullptr);
        out.push_back(summarise(times[p], counts, probed));
    }
    return out;
}
void printRow(const char* name, int frames, double rate, const Figures& f)
{
    std::printf("%-22s %6d %7.0f %10.3f %10.3f %10.3f %12.3f %12.3f\n", name, frames, rate, f.meanUs, f.medianUs, f.p999Us,
                f.allocationsPerBlock, f.locksPerBlock);
}

/** Monitor on, the ring streaming a sine: the plug-in reads, resamples and mixes every block. */
void measureMonitor(juce::AudioPluginInstance& passThrough, juce::AudioPluginInstance& quorvin, int blocks)
{
    qvtest::TestRingWriter writer(LiveMicIPC::file());
    qvtest::setComponentState(quorvin, qvtest::wrapSettings("<QUORVIN_SETTINGS liveMicMonitor=\"1\" liveMicGainDb=\"0\"/>"));
    std::printf("\nMonitor on, Live Mic ring streaming (the ring is filled between blocks, untimed)\n");
    std::printf("%-22s %6s %7s %10s %10s %10s %12s %12s\n", "plug-in", "frames", "rate", "mean us", "median us", "p99.9 us",
                "allocs/block", "locks/block");
    struct Row
    {
        int frames;
        double rate;
        Figures pass, monitor;
        uint64_t underruns;
    };
    std::vector<Row> rows;
    for (const double rate : { 44100.0, 48000.0 })
        for (const int frames : { 64, 512 })
        {
            writer.start(static_cast<uint64_t>(rows.size() + 1));
            double owed = 0;
            const auto fill = [&] {
                owed += frames * 48000.0 / rate;
                const auto due = static_cast<uint64_t>(owed);
                owed -= static_cast<double>(due);
                writer.write(due, [](uint64_t f) { return 0.5f * static_cast<float>(std::sin(f * 0.1309)); });
            };
            const auto underrunsBefore = writer.ring().underrunCount.load();
            const auto figures = measure({ &passThrough, &quorvin }, frames, blocks, rate, fill);
            rows.push_back({ frames, rate, figures[0], figures[1], writer.ring().underrunCount.load() - underrunsBefore });
            printRow("pass-through", frames, rate, figures[0]);
            printRow("Quorvin, Monitor on", frames, rate, figures[1]);
        }
    std::printf("\nQuorvin with Monitor on / pass-through\n");
    for (const auto& r : rows)
        std::printf("  %4d frames at %5.0f Hz: mean %.2fx, median %.2fx, p99.9 %.2fx, extra allocs/block %.3f, extra locks/block %.3f, "
                    "ring underruns %llu\n",
                    r.frames, r.rate, r.monitor.meanUs / r.pass.meanUs, r.monitor.medianUs / r.pass.medianUs,
                    r.monitor.p999Us / r.pass.p999Us, r.monitor.allocationsPerBlock - r.pass.allocationsPerBlock,
                    r.monitor.locksPerBlock - r.pass.locksPerBlock, static_cast<unsigned long long>(r.underruns));
    writer.stop();
}

/** A copy of the Quorvin bundle without Contents/Helpers, in this world's /tmp: the plug-in
    finds no engine to launch. */
juce::File bundleWithoutEngine()
{
    const juce::File source(QV_PLUGIN_BUNDLE);
    const auto copy = juce::File("/tmp/process-block-no-engine").getChildFile(source.getFileName());
    if (! source.copyDirectoryTo(copy) || ! copy.getChildFile("Contents/Helpers").deleteRecursively())
        return {};
    return copy;
}

/** The Monitor rows, in this process's own world: no engine runs here, so the bench's
    writer makes the ring and nothing else ever initialises it. */
int runMonitorPhase(int blocks)
{
    const auto bundle = bundleWithoutEngine();
    if (bundle == juce::File())
    {
        std::fprintf(stderr, "cannot copy %s\n", QV_PLUGIN_BUNDLE);
        return 1;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    juce::String error;
    auto passThrough = qvtest::loadPlugin(QV_PASSTHROUGH_BUNDLE, 48000.0, 512, error);
    auto quorvin = passThrough != nullptr ? qvtest::loadPlugin(bundle.getFullPathName(), 48000.0, 512, error) : nullptr;
    if (quorvin == nullptr)
    {
        std::fprintf(stderr, "cannot load the plug-ins: %s\n", error.toRawUTF8());
        return 1;
    }
    measureMonitor(*passThrough, *quorvin, blocks);
    quorvin.reset();
    passThrough.reset();
    return 0;
}

/** Runs a phase in a child process (which makes its world of its own) and prints its output. */
void runPhase(const juce::StringArray& command)
{
    std::fflush(stdout);
    juce::ChildProcess child;
    if (child.start(command))
    {
        std::printf("%s", child.readAllProcessOutput().toRawUTF8());
        child.waitForProcessToFinish(-1);
    }
    else
        std::printf("\ncannot start %s\n", command[0].toRawUTF8());
}
} // namespace

int main(int argc, char** argv)
{
    int blocks = 100000;
    bool monitorPhase = false;
    for (int i = 1; i < argc; ++i)
    {
        if (juce::String(argv[i]).startsWith("--blocks="))
            blocks = std::max(1000, juce::String(argv[i]).fromFirstOccurrenceOf("=", false, false).getIntValue());
        monitorPhase = monitorPhase || juce::String(argv[i]) == "--monitor-phase";
    }

    // The plug-in launches the engine: each phase runs where it reaches nothing of the
    // machine, nor of another phase.
    if (! qvbench::enterPrivateWorld())
        return 1;
    qvtest::detachFromDisplays();
    if (monitorPhase)
        return runMonitorPhase(blocks);
    const auto home = makeHomeWithTake();
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    juce::ScopedJuceInitialiser_GUI juce;
    struct Subject
    {
        const char* name;
        const char* bundle;
        std::unique_ptr<juce::AudioPluginInstance> plugin;
    };
    Subject subjects[] = { { "pass-through", QV_PASSTHROUGH_BUNDLE, nullptr },
                           { "Quorvin", QV_PLUGIN_BUNDLE, nullptr },
                           { "take sync", QV_PLUGIN_BUNDLE, nullptr } };
    constexpr int count = 3;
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
    // The idle instance plays nothing: take sync stays off. The other plays its take.
    qvtest::setComponentState(*subjects[2].plugin,
                              qvtest::wrapSettings("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QUORVIN_SETTINGS takeSyncPlayback=\"1\"/>"));
    if (! waitForTake(*subjects[2].plugin))
    {
        std::fprintf(stderr, "the take sync instance never played its take\n");
        return 1;
    }

    std::printf("process-block: 48000 and 44100 Hz, stereo, %d timed blocks per row; Quorvin idle (nothing playing) and\n"
                "playing a 48 kHz take in take sync (host timeline looping over %lld frames; at 44.1 kHz the take is\n"
                "converted, rate-converter prints the converter alone beside linear interpolation)\n\n",
                blocks, static_cast<long long>(LoopingTimeline::span));
    std::printf("%-13s %6s %7s %10s %10s %10s %12s %12s\n", "plug-in", "frames", "rate", "mean us", "median us", "p99.9 us",
                "allocs/block", "locks/block");
    const double rates[] = { 48000.0, 44100.0 };
    Figures results[2][count][2];
    const int sizes[] = { 64, 512 };
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 2; ++k)
        {
            const auto figures = measure({ subjects[0].plugin.get(), subjects[1].plugin.get(), subjects[2].plugin.get() }, sizes[k],
                                         blocks, rates[r]);
            for (int s = 0; s < count; ++s)
            {
                results[r][s][k] = figures[static_cast<size_t>(s)];
                const auto& f = results[r][s][k];
                std::printf("%-13s %6d %7.0f %10.3f %10.3f %10.3f %12.3f %12.3f\n", subjects[s].name, sizes[k], rates[r], f.meanUs,
                            f.medianUs, f.p999Us, f.allocationsPerBlock, f.locksPerBlock);
            }
        }
    for (int s = 1; s < count; ++s)
    {
        std::printf("\n%s / pass-through%s\n", subjects[s].name,
                    s == 1 ? " (goal: mean within 1.2x; no allocation or lock beyond the pass-through's)"
                           : " (no allocation or lock beyond the pass-through's)");
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 2; ++k)
            {
                const auto& q = results[r][s][k];
                const auto& p = results[r][0][k];
                std::printf("  %4d frames at %.0f Hz: mean %.2fx, median %.2fx, p99.9 %.2fx, extra allocs/block %.3f, extra "
                            "locks/block %.3f; median %.3f %% of the block\n",
                            sizes[k], rates[r], q.meanUs / p.meanUs, q.medianUs / p.medianUs, q.p999Us / p.p999Us,
                            q.allocationsPerBlock - p.allocationsPerBlock, q.locksPerBlock - p.locksPerBlock,
                            100.0 * q.medianUs / (1.0e6 * sizes[k] / rates[r]));
            }
    }
    std::printf("\nthe conversion alone, 48 kHz -> 44.1 kHz, in this run (a bare zita-resampler call; the old linear interpolation)\n");
    for (int k = 0; k < 2; ++k)
        for (auto& kernel : qvbench::conversionKernels(sizes[k], 44100.0))
        {
            for (int i = 0; i < blocks; ++i)
            {
                const auto t0 = std::chrono::steady_clock::now();
                kernel.run();
                kernel.times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
            std::nth_element(kernel.times.begin(), kernel.times.begin() + static_cast<std::ptrdiff_t>(kernel.times.size() / 2),
                             kernel.times.end());
            const double median = kernel.times[kernel.times.size() / 2];
            std::printf("  %-13s %4d frames: median %.3f us, %.3f %% of the block\n", kernel.name, sizes[k], median,
                        100.0 * median / (1.0e6 * sizes[k] / 44100.0));
        }
    std::printf("\nThe preview cannot be started in the bundle without its editor; plugin_core_tests checks its audio callback.\n");

    for (auto& s : subjects)
        s.plugin.reset();
    home.deleteRecursively();

    // This world's engine has the ring: the Monitor rows come from a world without one.
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName();
    runPhase({ self, "--monitor-phase", "--blocks=" + juce::String(blocks) });

    // The cue tap can only be switched on from the editor, so its rows come from the processor itself.
    std::printf("\n");
    runPhase({ QV_PROCESS_BLOCK_CORE, "--blocks=" + juce::String(blocks) });
    return 0;
}
