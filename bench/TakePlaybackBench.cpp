// take-playback: what the processor's audio callback costs, in-process, while the loaded
// take previews and while it plays in take sync, next to the same processor passing its
// input through with nothing playing (the baseline, measured in the same run, block by
// block in turn). The bundle cannot start a preview without its editor, so these rows are
// taken here; process-block has the take sync row through the real bundle.
//
// At 44.1 kHz the 48 kHz take is converted (RateConverter); beside those rows, in the
// same run and on the same block, the two kernels alone: a bare call of zita-resampler
// (the library the converter runs) making the block, and the linear interpolation the
// take paths used before.
//
// Last, the preview fed by a reader that sleeps 300 ms in every read (a disk spinning up,
// a network share), next to the idle processor, with blocks paced in real time: the
// worst block of each against the block's time budget.
//
//   take-playback [--blocks=N] [--paced-blocks=N]

#include "processor/PluginProcessor.h"
#include "ConversionKernels.h"
#include "PrivateWorld.h"
#include "RealtimeProbe.h"
#include "StandInReader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <thread>

namespace
{
struct LoopingTimeline : juce::AudioPlayHead
{
    static constexpr int64_t start = 48000;
    static constexpr int64_t span = 16384;
    int64_t played = 0;
    bool playing = true;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(playing);
        info.setTimeInSamples(start + played % span);
        return info;
    }
};

juce::File writeTake(const juce::File& folder)
{
    const auto wav = folder.getChildFile("take.wav");
    juce::WavAudioFormat format;
    auto* stream = wav.createOutputStream().release();
    std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(stream, 48000.0, 2, 16, {}, 0));
    juce::AudioBuffer<float> data(2, 48000 * 60);
    juce::Random random(5);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < data.getNumSamples(); ++i)
            data.setSample(c, i, random.nextFloat() * 0.5f - 0.25f);
    writer->writeFromAudioSampleBuffer(data, 0, data.getNumSamples());
    return wav;
}

struct Row
{
    const char* name;
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    LoopingTimeline timeline;
    juce::AudioBuffer<float> buffer;
    std::vector<double> times;
};

double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

/** The idle processor and one previewing from a reader that sleeps 300 ms per read, one
    block each per period of real time; prints each row's worst and p99 block. */
void slowReaderRows(const juce::File& folder, int frames, int blocks)
{
    Row rows[2] = { { "idle", nullptr, {}, {}, {} }, { "preview, slow reader", nullptr, {}, {}, {} } };
    for (auto& r : rows)
    {
        r.processor = std::make_unique<QuorvinPluginAudioProcessor>();
        r.processor->takeLibrary.setDirectory(folder.getChildFile("no-takes"));
        r.processor->setRateAndBufferSizeDetails(48000.0, frames);
        r.processor->prepareToPlay(48000.0, frames);
        r.buffer.setSize(2, frames);
        r.times.reserve(static_cast<size_t>(blocks));
    }
    auto reader = std::make_shared<StandInReader>(48000.0, 2, 48000 * 600, 0.25f);
    reader->beforeRead = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    auto& preview = *rows[1].processor;
    preview.transport.setSource(reader);
    preview.transport.start();
    preview.previewPlaying.store(true);

    juce::MidiBuffer midi;
    const auto period = std::chrono::duration<double>(frames / 48000.0);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < blocks; ++i)
    {
        for (auto& r : rows)
        {
            r.buffer.clear();
            const auto t0 = std::chrono::steady_clock::now();
            r.processor->processBlock(r.buffer, midi);
            r.times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
    const double budget = 1.0e6 * frames / 48000.0;
    const double idleWorst = *std::max_element(rows[0].times.begin(), rows[0].times.end());
    for (auto& r : rows)
    {
        const double worst = *std::max_element(r.times.begin(), r.times.end());
        std::printf("%-22s %6d %12.1f %10.1f %10.1f   worst %.1fx of idle's worst, %.3f of the budget\n", r.name, frames, worst,
                    percentile(r.times, 0.99), budget, worst / idleWorst, worst / budget);
        r.processor->releaseResources();
    }
    std::printf("reads finished meanwhile: %d\n", reader->readsFinished.load());
}
} // namespace

int main(int argc, char** argv)
{
    int blocks = 100000;
    int pacedBlocks = 400;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg(argv[i]);
        if (arg.startsWith("--blocks="))
            blocks = std::max(1000, arg.fromFirstOccurrenceOf("=", false, false).getIntValue());
        if (arg.startsWith("--paced-blocks="))
            pacedBlocks = std::max(100, arg.fromFirstOccurrenceOf("=", false, false).getIntValue());
    }
    // The processor becomes an engine client, which launches the engine: keep it to ourselves.
    if (! qvbench::enterPrivateWorld())
        return 1;
    juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = juce::File::createTempFile("take-playback");
    folder.createDirectory();
    Take take;
    take.takeId = "bench";
    take.audioFile = writeTake(folder);
    take.anchors = { { 0, 0.0, 48000.0, 0, true } };

    std::printf("take-playback: a 48 kHz stereo take, %d timed blocks per row, in-process processor\n\n", blocks);
    std::printf("%-12s %6s %7s %10s %10s %10s %12s %12s\n", "row", "frames", "rate", "mean us", "median us", "p99.9 us",
                "allocs/block", "locks/block");
    for (const double rate : { 48000.0, 44100.0 })
        for (const int frames : { 64, 512 })
        {
            Row rows[3] = { { "idle", nullptr, {}, {}, {} }, { "preview", nullptr, {}, {}, {} }, { "take sync", nullptr, {}, {}, {} } };
            for (auto& r : rows)
            {
                r.processor = std::make_unique<QuorvinPluginAudioProcessor>();
                r.processor->takeLibrary.setDirectory(folder.getChildFile("no-takes"));
                r.processor->setPlayHead(&r.timeline);
                r.processor->setRateAndBufferSizeDetails(rate, frames);
                r.processor->prepareToPlay(rate, frames);
                r.buffer.setSize(2, frames);
                r.times.reserve(static_cast<size_t>(blocks));
            }
            rows[1].processor->loadTake(take);
            rows[1].processor->transport.start();
            rows[1].processor->previewPlaying.store(true);
            rows[2].processor->takeSync.enabled.store(true);
            rows[2].processor->loadTake(take);
            while (rows[2].processor->takeSync.current.load() == nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            auto alone = rate != 48000.0 ? qvbench::conversionKernels(frames, rate) : std::vector<qvbench::Kernel> {};

            juce::MidiBuffer midi;
            auto run = [&](Row& r) {
                r.processor->processBlock(r.buffer, midi);
                r.timeline.played += frames;
            };
            for (int i = 0; i < 5000; ++i)
                for (auto& r : rows)
                    run(r);
            for (int i = 0; i < blocks; ++i)
            {
                for (auto& r : rows)
                {
                    r.buffer.clear();
                    const auto t0 = std::chrono::steady_clock::now();
                    run(r);
                    r.times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                }
                for (auto& k : alone)
                {
                    const auto t0 = std::chrono::steady_clock::now();
                    k.run();
                    k.times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
                }
            }
            const double budget = 1.0e6 * frames / rate;
            double baseline = 0.0, baselineMedian = 0.0;
            for (auto& r : rows)
            {
                qvtest::rtprobe::arm();
                for (int i = 0; i < 10000; ++i)
                    run(r);
                const auto counts = qvtest::rtprobe::disarm();
                const double mean = std::accumulate(r.times.begin(), r.times.end(), 0.0) / static_cast<double>(r.times.size());
                const double median = percentile(r.times, 0.5);
                if (&r == &rows[0])
                {
                    baseline = mean;
                    baselineMedian = median;
                }
                std::printf("%-12s %6d %7.0f %10.3f %10.3f %10.3f %12.3f %12.3f   mean %.2fx, median %.2fx of idle; median %.3f %% of the block\n",
                            r.name, frames, rate, mean, median, percentile(r.times, 0.999),
                            static_cast<double>(counts.allocations) / 10000.0, static_cast<double>(counts.locks) / 10000.0,
                            mean / baseline, median / baselineMedian, 100.0 * median / budget);
            }
            for (auto& k : alone)
            {
                const double mean = std::accumulate(k.times.begin(), k.times.end(), 0.0) / static_cast<double>(k.times.size());
                const double median = percentile(k.times, 0.5);
                std::printf("%-12s %6d %7.0f %10.3f %10.3f %10.3f %12s %12s   kernel alone; median %.3f %% of the block\n", k.name,
                            frames, rate, mean, median, percentile(k.times, 0.999), "-", "-", 100.0 * median / budget);
            }
            for (auto& r : rows)
            {
                r.processor->setPlayHead(nullptr);
                r.processor->releaseResources();
            }
        }
    std::printf("\nThe timed loop runs faster than real time, so the preview often finds its read-ahead empty\n"
                "and the looping timeline makes take sync refill blocks after each wrap.\n");

    std::printf("\nslow reader: 300 ms per read, %d blocks paced in real time\n", pacedBlocks);
    std::printf("%-22s %6s %12s %10s %10s\n", "row", "frames", "worst us", "p99 us", "budget us");
    slowReaderRows(folder, 512, pacedBlocks);
    folder.deleteRecursively();
    return 0;
}
