// process-block-core: the audio callback of the Quorvin processor itself (no VST3 wrapper),
// idle, with the music cue on, with Monitor on and the Live Mic ring streaming, with
// both, and with everything on at once (cue, Monitor, take sync enabled, and either the
// take playing in take sync or its preview playing), at 64 and 512 frames and 44.1 and
// 48 kHz, next to an empty processor called the same way. Between blocks, untimed, a writer of the bench's own fills the ring as the
// engine would and a reader empties the cue block as the engine's sender would. Prints mean,
// median and p99.9 per block, the allocations and locks counted on the calling thread, and
// the ratios to the idle processor. Runs in a private world of its own (network and mount
// namespaces, needs root), so its ring and cue blocks never meet a running engine's, nor
// those of the process-block phase that started it.
// Then the processor at every host rate a studio uses (32 to 192 kHz), 512 frames a call,
// with every source converting: take sync playing a 44.1 kHz take (a 48 kHz one at
// 44.1 kHz) or its preview, and the Live Mic monitor reading the 48 kHz ring, the cue on;
// the thread CPU time of each call, the median of five runs, as a share of the block's
// duration and against the 44.1 kHz figure of the same run.
// Last, the Live Mic rate conversion alone, 512 frames at 44.1 kHz from the 48 kHz ring,
// timed block by block in turn: the monitor's converter as it runs there (speed set every
// block), the 5-point Lagrange interpolator it replaced, and bare calls of zita-resampler's
// VResampler and of libsamplerate (SINC_FASTEST, SINC_MEDIUM_QUALITY) on the same input.
//
//   process-block-core [--blocks=N] [--rates-only] [--rate=HZ] [--rate-blocks=N]

#include "passthrough/PassThroughProcessor.h"
#include "processor/PluginProcessor.h"
#include "LiveMicIPC.h"
#include "LoopingTimeline.h"
#include "MusicCueIPC.h"
#include "PrivateWorld.h"
#include "RealtimeProbe.h"
#include "TestRingWriter.h"
#include "ZitaCalls.h"
#include "audio/RateConverter.h"

#include <samplerate.h>
#include <zita-resampler/vresampler.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Figures
{
    double meanUs = 0, medianUs = 0, p999Us = 0, allocations = 0, locks = 0;
};

using qvbench::LoopingTimeline;

/** A 60 s 16-bit stereo take of noise at a quarter of full scale. */
juce::File writeTake(double rate = 48000.0)
{
    const auto file = juce::File("/tmp").getChildFile("process-block-core-take-" + juce::String(static_cast<int>(rate)) + ".wav");
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto* stream = file.createOutputStream().release();
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream, rate, 2, 16, {}, 0));
    if (writer == nullptr)
    {
        delete stream;
        return {};
    }
    juce::AudioBuffer<float> noise(2, static_cast<int>(rate));
    juce::Random random(11);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < noise.getNumSamples(); ++i)
            noise.setSample(c, i, 0.25f * (random.nextFloat() * 2.0f - 1.0f));
    for (int second = 0; second < 60; ++second)
        writer->writeFromAudioSampleBuffer(noise, 0, noise.getNumSamples());
    return file;
}

Figures timeBlocks(juce::AudioProcessor& p, double rate, int frames, int blocks, const std::function<void()>& between)
{
    p.setRateAndBufferSizeDetails(rate, frames);
    p.prepareToPlay(rate, frames);
    juce::AudioBuffer<float> buffer(2, frames);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(c, i, 0.25f * static_cast<float>(std::sin(0.01 * (i + 31 * c))));
    juce::MidiBuffer midi;
    for (int i = 0; i < 5000; ++i)
    {
        between();
        p.processBlock(buffer, midi);
    }
    std::vector<double> times;
    times.reserve(static_cast<size_t>(blocks));
    qvtest::rtprobe::Counts counts;
    for (int i = 0; i < blocks; ++i)
    {
        between();
        qvtest::rtprobe::arm();
        const auto t0 = std::chrono::steady_clock::now();
        p.processBlock(buffer, midi);
        const auto t1 = std::chrono::steady_clock::now();
        const auto c = qvtest::rtprobe::disarm();
        counts.allocations += c.allocations;
        counts.locks += c.locks;
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    Figures f;
    f.meanUs = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
    std::sort(times.begin(), times.end());
    f.medianUs = times[times.size() / 2];
    f.p999Us = times[std::min(times.size() - 1, static_cast<size_t>(static_cast<double>(times.size()) * 0.999))];
    f.allocations = static_cast<double>(counts.allocations) / blocks;
    f.locks = static_cast<double>(counts.locks) / blocks;
    return f;
}

/** The Live Mic conversion alone: each converter turns the same 48 kHz input into 512-frame
    blocks at 44.1 kHz, one block of each in turn, so that machine load falls on all alike. */
void measureConverters(int blocks)
{
    constexpr int frames = 512;
    constexpr double rate = 44100.0;
    const double ratio = rate / 48000.0;
    std::vector<float> input(1 << 20);
    for (size_t k = 0; k < input.size(); ++k)
        input[k] = 0.5f * static_cast<float>(std::sin(0.1309 * static_cast<double>(k)));
    const auto speedFor = [](int block) { return 1.0 + 0.002 * std::sin(block * 0.001); }; // slowly steered

    // The monitor's converter, variable as the monitor prepares it, for a block's input.
    RateConverter ours;
    ours.prepare(1, 48000.0, rate, 4096, true);
    ours.prime(nullptr, ours.primeFrames());
    juce::LagrangeInterpolator lagrange;
    VResampler zita;
    zita.setup(ratio, 1, RateConverter::halfLength);
    qvbench::zitaPrimeWithSilence(zita);
    int error = 0;
    SRC_STATE* fastest = src_new(SRC_SINC_FASTEST, 1, &error);
    SRC_STATE* medium = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
    size_t at[5] = {};
    std::vector<float> out(frames);
    std::vector<double> times[5];
    const auto wrap = [&](size_t& position, size_t wanted) {
        if (position + wanted >= input.size())
            position = 0;
    };
    for (int b = 0; b < blocks; ++b)
    {
        const double speed = speedFor(b);
        const auto time = [&](int k, const std::function<void()>& call) {
            const auto t0 = std::chrono::steady_clock::now();
            call();
            times[k].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        };
        time(0, [&] {
            ours.setSpeed(speed);
            const int want = ours.inputFramesFor(frames, speed);
            wrap(at[0], static_cast<size_t>(want));
            at[0] += static_cast<size_t>(ours.processInterleaved(input.data() + at[0], want, out.data(), frames));
        });
        time(1, [&] {
            wrap(at[1], 1024);
            at[1] += static_cast<size_t>(lagrange.process(speed / ratio, input.data() + at[1], out.data(), frames));
        });
        time(2, [&] {
            zita.set_rratio(1.0 / speed);
            wrap(at[2], 1024);
            at[2] += static_cast<size_t>(qvbench::zitaCall(zita, input.data() + at[2], 1024, out.data(), frames));
        });
        for (int k = 3; k < 5; ++k)
            time(k, [&] {
                // libsamplerate copies all the input it can hold: it is handed what the block needs.
                SRC_DATA data {};
                wrap(at[k], 1024);
                data.data_in = input.data() + at[k];
                data.input_frames = static_cast<long>(std::ceil(frames / ratio * speed));
                data.data_out = out.data();
                data.output_frames = frames;
                data.src_ratio = ratio / speed;
                src_process(k == 3 ? fastest : medium, &data);
                at[k] += static_cast<size_t>(data.input_frames_used);
            });
    }
    src_delete(fastest);
    src_delete(medium);
    // Both stages of the Live Mic converter, by their half lengths.
    const std::string oursName = "Live Mic (x" + std::to_string(RateConverter::oversampling) + " hlen "
                                 + std::to_string(RateConverter::oversamplerHalfLength) + " + VResampler hlen "
                                 + std::to_string(RateConverter::halfLength) + ")";
    const char* names[] = { oursName.c_str(), "old: 5-point Lagrange", "bare VResampler::process",
                            "bare libsamplerate SINC_FASTEST", "bare libsamplerate SINC_MEDIUM" };
    const double blockUs = frames / rate * 1e6;
    std::printf("\nLive Mic rate conversion, mono, 48000 -> 44100 Hz, %d frames a block, %d blocks each, in turn\n", frames, blocks);
    std::printf("%-42s %10s %10s %10s %14s\n", "converter", "mean us", "median us", "p99.9 us", "median/block");
    double medians[5];
    for (int k = 0; k < 5; ++k)
    {
        auto& t = times[k];
        const double mean = std::accumulate(t.begin(), t.end(), 0.0) / static_cast<double>(t.size());
        std::sort(t.begin(), t.end());
        medians[k] = t[t.size() / 2];
        std::printf("%-42s %10.3f %10.3f %10.3f %13.3f%%\n", names[k], mean, medians[k],
                    t[std::min(t.size() - 1, static_cast<size_t>(static_cast<double>(t.size()) * 0.999))], 100.0 * medians[k] / blockUs);
    }
    std::printf("median against the Live Mic converter: old Lagrange %.2fx, bare VResampler %.2fx, SINC_FASTEST %.2fx, "
                "SINC_MEDIUM %.2fx\n",
                medians[1] / medians[0], medians[2] / medians[0], medians[3] / medians[0], medians[4] / medians[0]);
}

bool waitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 5000 && ! done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

double threadCpuUs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1.0e6 + static_cast<double>(t.tv_nsec) * 1.0e-3;
}

/** One host rate with every source converting: the median thread CPU time of a 512-frame
    call over `blocks` calls, five times, and what played. */
struct RateRow
{
    double rate = 0;
    double takeRate = 0;
    double runsUs[2][5] {};  // [take sync, preview][run]
    double medianUs[2] {};
    double monitorShare[2] {}; // calls in which the monitor added sound
    double takeShare[2] {};    // calls in which take sync or the preview added sound
};

RateRow measureRate(double rate, int blocks, qvtest::TestRingWriter& writer, uint64_t& generation, const juce::File& take441,
                    const juce::File& take48)
{
    constexpr int frames = 512;
    RateRow row;
    row.rate = rate;
    // Take sync converts at every host rate: a 44.1 kHz take, a 48 kHz one at 44.1 kHz.
    row.takeRate = rate == 44100.0 ? 48000.0 : 44100.0;
    for (int kind = 0; kind < 2; ++kind)
    {
        const bool preview = kind == 1;
        QuorvinPluginAudioProcessor q;
        LoopingTimeline timeline;
        Take take;
        take.takeId = "bench-take";
        take.audioFile = row.takeRate == 44100.0 ? take441 : take48;
        take.anchors = { { 0, 0.0, row.takeRate, 0, true } };
        q.takeSync.enabled.store(true);
        q.setPlayHead(&timeline);
        q.setRateAndBufferSizeDetails(rate, frames);
        q.prepareToPlay(rate, frames);
        q.loadTake(take);
        waitFor([&] { return q.takeSync.current.load() != nullptr; });
        if (preview)
        {
            q.transport.setPosition(0.0);
            q.transport.start();
            q.previewPlaying.store(true);
        }
        q.liveMic.monitor.store(true);
        q.liveMic.setGainDb(0.0f);
        waitFor([&] { return q.cueTap.block.load() != nullptr && q.liveMic.header.load() != nullptr; });
        q.cueTap.setEnabled(true);
        writer.start(++generation);
        auto* block = q.cueTap.block.load();
        double owed = 0;
        juce::AudioBuffer<float> buffer(2, frames);
        juce::MidiBuffer midi;
        int monitorCalls = 0, takeCalls = 0, counted = 0;
        const auto call = [&](bool count) {
            owed += frames * 48000.0 / rate;
            const auto due = static_cast<uint64_t>(owed);
            owed -= static_cast<double>(due);
            writer.write(due, [](uint64_t f) { return 0.5f * static_cast<float>(std::sin(static_cast<double>(f) * 0.1309)); });
            if (block != nullptr)
                CueIPC::storeRelease(block->readIndex, CueIPC::loadAcquire(block->writeIndex));
            timeline.played += frames;
            if (preview && q.transport.getCurrentPosition() > 50.0)
                q.transport.setPosition(0.0);
            buffer.clear();
            const double t0 = threadCpuUs();
            q.processBlock(buffer, midi);
            const double spent = threadCpuUs() - t0;
            if (count)
            {
                ++counted;
                monitorCalls += q.liveMic.renderedSilence() ? 0 : 1;
                takeCalls += buffer.getMagnitude(0, frames) > 0.0f ? 1 : 0;
            }
            return spent;
        };
        for (int i = 0; i < 3000; ++i)
            call(false);
        std::vector<double> times(static_cast<size_t>(blocks));
        for (int run = 0; run < 5; ++run)
        {
            for (auto& t : times)
                t = call(true);
            std::sort(times.begin(), times.end());
            row.runsUs[kind][run] = times[times.size() / 2];
        }
        std::vector<double> runs(row.runsUs[kind], row.runsUs[kind] + 5);
        std::sort(runs.begin(), runs.end());
        row.medianUs[kind] = runs[2];
        row.monitorShare[kind] = static_cast<double>(monitorCalls) / counted;
        row.takeShare[kind] = static_cast<double>(takeCalls) / counted;
        q.setPlayHead(nullptr);
    }
    return row;
}

/** Every host rate with every source converting, against the 44.1 kHz figure of this run. */
void measureRates(int blocks, double onlyRate, qvtest::TestRingWriter& writer, uint64_t& generation)
{
    const auto take441 = writeTake(44100.0);
    const auto take48 = writeTake(48000.0);
    std::printf("\nEvery source converting, 512 frames a call, cue on: thread CPU time of a call, median of %d calls, "
                "the median of 5 runs (goal: within 1 %% of the block at every rate)\n",
                blocks);
    std::printf("%8s %6s  %-9s %10s %8s %9s   %-36s %8s %8s\n", "rate", "take", "source", "median us", "% block", "/ 44.1k",
                "runs us", "monitor", "sound");
    std::vector<RateRow> rows;
    for (const double rate : { 44100.0, 32000.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
        if (onlyRate <= 0.0 || rate == onlyRate)
            rows.push_back(measureRate(rate, blocks, writer, generation, take441, take48));
    const RateRow& base = rows.front();
    std::sort(rows.begin(), rows.end(), [](const RateRow& a, const RateRow& b) { return a.rate < b.rate; });
    double worst = 0;
    for (const auto& r : rows)
        for (int kind = 0; kind < 2; ++kind)
        {
            const double blockUs = 512.0 / r.rate * 1.0e6;
            const double share = 100.0 * r.medianUs[kind] / blockUs;
            worst = std::max(worst, share);
            char runs[64];
            std::snprintf(runs, sizeof runs, "%.1f %.1f %.1f %.1f %.1f", r.runsUs[kind][0], r.runsUs[kind][1], r.runsUs[kind][2],
                          r.runsUs[kind][3], r.runsUs[kind][4]);
            std::printf("%8.0f %6.0f  %-9s %10.2f %7.3f%% %8.2fx   %-36s %7.0f%% %7.0f%%\n", r.rate, r.takeRate,
                        kind == 0 ? "take sync" : "preview", r.medianUs[kind], share, r.medianUs[kind] / base.medianUs[kind], runs,
                        100.0 * r.monitorShare[kind], 100.0 * r.takeShare[kind]);
        }
    std::printf("largest share of the block: %.3f %% (goal 1 %%)\n", worst);
    take441.deleteFile();
    take48.deleteFile();
}
} // namespace

int main(int argc, char** argv)
{
    if (! qvbench::enterPrivateWorld())
    {
        std::printf("process-block-core: no private world (needs root); nothing measured\n");
        return 0;
    }
    int blocks = 100000;
    int rateBlocks = 4000;
    bool ratesOnly = false;
    double onlyRate = 0.0;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        const auto value = arg.fromFirstOccurrenceOf("=", false, false);
        if (arg.startsWith("--blocks="))
            blocks = std::max(1000, value.getIntValue());
        else if (arg.startsWith("--rate-blocks="))
            rateBlocks = std::max(100, value.getIntValue());
        else if (arg.startsWith("--rate="))
            onlyRate = value.getDoubleValue();
        else if (arg == "--rates-only")
            ratesOnly = true;
    }
    juce::ScopedJuceInitialiser_GUI juce;

    qvtest::TestRingWriter writer(LiveMicIPC::file());
    uint64_t generation = 1;
    if (ratesOnly)
    {
        measureRates(rateBlocks, onlyRate, writer, generation);
        return 0;
    }
    const auto takeFile = writeTake();
    if (takeFile == juce::File())
    {
        std::printf("process-block-core: cannot write the take; nothing measured\n");
        return 1;
    }
    std::printf("process-block-core: the processor's own callback, stereo, %d timed blocks per row\n\n", blocks);
    std::printf("%-22s %6s %7s %10s %10s %10s %12s %12s\n", "case", "frames", "rate", "mean us", "median us", "p99.9 us",
                "allocs/block", "locks/block");
    struct Row
    {
        int frames;
        double rate;
        Figures f[7];
    };
    constexpr int kinds = 7;
    const char* names[] = { "empty processor",   "Quorvin idle",          "Quorvin, cue on",     "Quorvin, Monitor on",
                            "Quorvin, both",     "Quorvin, all, sync",    "Quorvin, all, preview" };
    std::vector<Row> rows;
    for (const double rate : { 44100.0, 48000.0 })
        for (const int frames : { 64, 512 })
        {
            Row row { frames, rate, {} };
            PassThroughProcessor empty; // the floor: a callback that does nothing
            row.f[0] = timeBlocks(empty, rate, frames, blocks, [] {});
            for (int k = 1; k < kinds; ++k)
            {
                const bool all = k >= 5;
                const bool cue = k == 2 || k == 4 || all;
                const bool monitor = k == 3 || k == 4 || all;
                const bool preview = k == 6;
                QuorvinPluginAudioProcessor q;
                LoopingTimeline timeline;
                if (all)
                {
                    // Take sync enabled in both rows; while the preview plays it adds nothing.
                    Take take;
                    take.takeId = "bench-take";
                    take.audioFile = takeFile;
                    take.anchors = { { 0, 0.0, 48000.0, 0, true } };
                    q.takeSync.enabled.store(true);
                    q.setPlayHead(&timeline);
                    q.setRateAndBufferSizeDetails(rate, frames);
                    q.prepareToPlay(rate, frames);
                    q.loadTake(take);
                    waitFor([&] { return q.takeSync.current.load() != nullptr; });
                    if (preview)
                    {
                        q.transport.setPosition(0.0);
                        q.transport.start();
                        q.previewPlaying.store(true);
                    }
                }
                q.liveMic.monitor.store(monitor);
                q.liveMic.setGainDb(0.0f);
                waitFor([&] { return q.cueTap.block.load() != nullptr && q.liveMic.header.load() != nullptr; });
                q.cueTap.setEnabled(cue);
                if (monitor)
                    writer.start(++generation);
                else
                    writer.stop();
                double owed = 0;
                auto* block = q.cueTap.block.load();
                const auto between = [&] {
                    if (monitor)
                    {
                        owed += frames * 48000.0 / rate;
                        const auto due = static_cast<uint64_t>(owed);
                        owed -= static_cast<double>(due);
                        writer.write(due, [](uint64_t f) { return 0.5f * static_cast<float>(std::sin(f * 0.1309)); });
                    }
                    if (block != nullptr)
                        CueIPC::storeRelease(block->readIndex, CueIPC::loadAcquire(block->writeIndex));
                    timeline.played += frames;
                    // The preview starts over well before the take's end, so it never stops.
                    if (preview && q.transport.getCurrentPosition() > 50.0)
                        q.transport.setPosition(0.0);
                };
                row.f[k] = timeBlocks(q, rate, frames, blocks, between);
                q.setPlayHead(nullptr);
            }
            for (int k = 0; k < kinds; ++k)
                std::printf("%-22s %6d %7.0f %10.3f %10.3f %10.3f %12.3f %12.3f\n", names[k], frames, rate, row.f[k].meanUs,
                            row.f[k].medianUs, row.f[k].p999Us, row.f[k].allocations, row.f[k].locks);
            rows.push_back(row);
        }
    std::printf("\nmean cost / Quorvin idle (and / empty processor)\n");
    for (const auto& r : rows)
    {
        std::printf("  %4d frames at %5.0f Hz:", r.frames, r.rate);
        for (int k = 2; k < kinds; ++k)
            std::printf("  %s %.2fx (%.1fx)", names[k] + 9, r.f[k].meanUs / r.f[1].meanUs, r.f[k].meanUs / r.f[0].meanUs);
        std::printf("\n");
    }
    std::printf("\nmedian cost as a share of the block's duration (goal for all, sync at 512 frames, 44.1 kHz: within 1 %%)\n");
    for (const auto& r : rows)
        std::printf("  %4d frames at %5.0f Hz: Monitor on %.3f %%, all with take sync %.3f %%, idle %.3f %%\n", r.frames, r.rate,
                    100.0 * r.f[3].medianUs / (r.frames / r.rate * 1e6), 100.0 * r.f[5].medianUs / (r.frames / r.rate * 1e6),
                    100.0 * r.f[1].medianUs / (r.frames / r.rate * 1e6));
    takeFile.deleteFile();
    measureRates(rateBlocks, onlyRate, writer, generation);
    measureConverters(std::max(1000, blocks / 5));
    return 0;
}
