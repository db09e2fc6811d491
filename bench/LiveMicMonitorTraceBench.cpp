// What the Live Mic monitor did around its worst moments, in real time: the monitor source
// itself (not the bundle, so that its speed, learnt ratio, splices and clock estimate can be
// read block by block) plays a ring written as the engine writes it (a 997 Hz tone at
// -6 dBFS in 20 ms packets, each written when due on the writer's clock and stamped), its
// blocks paced by the host's clock on a thread of its own, one instance per writer clock
// offset (0, +500, -500 ppm) side by side, as the live-mic-monitor bench runs them. Per
// instance it prints the figures of the measured stretch, when the learnt clock difference
// came within 5 ppm and within 10 % of the true one for good, and for the worst 100 ms
// THD+N windows: their time, their THD+N, the speed's range in them, splices, the latest
// block start against its schedule and the latest write against its due time. Every 5 s it
// prints the learnt ratio's error against the true clock difference and the level's
// correction on top of it, so that a pitch that stays off says which of the two holds it
// there. --busy N keeps N processes of one thread spinning at normal priority beside it.
//
//   live-mic-monitor-trace RATE BLOCK [--settle S] [--measure S] [--busy N] [--worst K]

#include "BusyProcesses.h"
#include "livemic/LiveMicMonitorSource.h"
#include "LiveMicIPC.h"
#include "TestRingWriter.h"
#include "ToneAnalysis.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace
{
using Clock = std::chrono::steady_clock;

struct BlockRecord
{
    double t = 0.0;         // host seconds at the block's start
    double lateUs = 0.0;    // the block's start after its schedule
    double speed = 1.0;     // the speed the block played at
    double learnt = 1.0;    // the learnt ratio's speed
    double difference = 0.0; // the learnt clock difference
    double behind = 0.0;    // writer's position less the read position, frames
    double ahead = 0.0;     // what the writer's position runs ahead of its writes on average, frames
    uint64_t splices = 0;
};

struct Instance
{
    double rate;
    int block;
    double offset;
    std::unique_ptr<LiveMicMonitorSource> source;
    std::vector<float> out;
    std::vector<BlockRecord> records;
    std::thread thread;
};

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void play(Instance& in, Clock::time_point start, double seconds, const LiveMicIPC::SharedData& ring)
{
    juce::AudioBuffer<float> buffer(2, in.block);
    const auto blocks = static_cast<int64_t>(seconds * in.rate / in.block);
    in.out.reserve(static_cast<size_t>(blocks * in.block));
    in.records.reserve(static_cast<size_t>(blocks));
    const double blockNs = 1.0e9 * in.block / in.rate * (1.0 + in.offset);
    for (int64_t i = 0; i < blocks; ++i)
    {
        const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(i) * blockNs));
        std::this_thread::sleep_until(due);
        const double late = std::chrono::duration<double, std::micro>(Clock::now() - due).count();
        BlockRecord r;
        r.t = static_cast<double>(i) * in.block / in.rate;
        r.lateUs = late;
        r.speed = in.source->readerSpeed();
        buffer.clear();
        in.source->getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, in.block));
        r.learnt = in.source->learntSpeed();
        r.difference = in.source->clockEstimate().clockDifference();
        r.behind = in.source->clockEstimate().writerPosition() - static_cast<double>(ring.readIndex.load());
        r.splices = in.source->spliceCount();
        r.ahead = in.source->clockEstimate().meanWriteAhead(20);
        in.records.push_back(r);
        in.out.insert(in.out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + in.block);
    }
}

/** When the learnt clock difference came within `bound` of the true one for good (s). */
double learntAfter(const Instance& in, double bound)
{
    double after = 0.0;
    for (const auto& r : in.records)
        if (! (std::abs(r.difference - in.offset) <= bound))
            after = r.t + in.block / in.rate;
    return after;
}

bool series = false;

void report(const Instance& in, double settle, int worst, const std::vector<double>& writeLateUs, double writeStart)
{
    const double hz = 997.0 * (1.0 + in.offset);
    const auto from = static_cast<size_t>(settle * in.rate);
    if (in.out.size() <= from)
        return;
    const std::vector<float> measured(in.out.begin() + static_cast<std::ptrdiff_t>(from), in.out.end());
    const auto f = qvtest::measureSteadiness(measured, in.rate, hz);
    std::printf("%.0f Hz, %d frames, writer %+.0f ppm: W&F %.2f / %.2f ppm, THD+N median %.1f worst %.1f dB, %+.4f cents, "
                "wander %.0f us; learnt within 5 ppm after %.1f s, within 50 ppm after %.1f s; splices %llu\n",
                in.rate, in.block, in.offset * 1e6, f.wowRmsPpm, f.wowPeakPpm, f.medianThdNDb, f.worstThdNDb, f.meanCents,
                f.delayWanderUs, learntAfter(in, 5.0e-6), learntAfter(in, 50.0e-6),
                static_cast<unsigned long long>(in.records.empty() ? 0 : in.records.back().splices));

    // As the 1 s before each 5 s mark had them on average: the learnt ratio's error against
    // the writer's true clock (as the time locks have it, and as the speed takes it,
    // smoothed), the level's correction on top, and the speed's error, both together.
    std::printf("   ");
    for (double mark = 5.0; mark <= in.records.back().t + 1.0e-9; mark += 5.0)
    {
        double ratioError = 0.0, smoothedError = 0.0, level = 0.0, speedError = 0.0;
        int count = 0;
        for (const auto& r : in.records)
            if (r.t > mark - 1.0 && r.t <= mark)
            {
                ratioError += (1.0 + r.difference) / (1.0 + in.offset) - 1.0;
                smoothedError += r.learnt / (1.0 + in.offset) - 1.0;
                level += r.speed / r.learnt - 1.0;
                speedError += r.speed / (1.0 + in.offset) - 1.0;
                ++count;
            }
        if (count > 0)
            std::printf(" %.0f s: ratio %+.2f (%+.2f) level %+.2f speed %+.2f;", mark, ratioError / count * 1e6,
                        smoothedError / count * 1e6, level / count * 1e6, speedError / count * 1e6);
    }
    std::printf(" ppm\n");

    if (series)
    {
        // The first seconds, every half second: how the clocks were learnt and the level taken up.
        double next = 0.0;
        for (const auto& r : in.records)
            if (r.t >= next && r.t <= settle)
            {
                std::printf("    %.2f s: late %5.0f us, speed %+9.3f, learnt %+9.3f, level %+7.3f ppm, difference %+8.3f ppm, behind %7.1f, ahead %6.2f frames\n",
                            r.t, r.lateUs, (r.speed - 1.0) * 1e6, (r.learnt - 1.0) * 1e6, (r.speed / r.learnt - 1.0) * 1e6,
                            r.difference * 1e6, r.behind, r.ahead);
                next = r.t < 1.0 ? 0.0 : next + (r.t < 3.0 ? 0.1 : 0.5);
            }
    }
    // Each 100 ms window's THD+N again, with its time, to list the worst.
    const auto stretch = static_cast<size_t>(std::lround(in.rate * 0.0025));
    const size_t perWindow = 40 * stretch;
    struct Window
    {
        double t;
        double db;        // the fit at the window's best pitch
        double endpointDb; // the fit at the pitch of its first and last 2.5 ms, as the steadiness measure fits it
    };
    std::vector<Window> windows;
    for (size_t at = 0; at + perWindow <= measured.size(); at += perWindow)
    {
        const std::vector<float> part(measured.begin() + static_cast<std::ptrdiff_t>(at),
                                      measured.begin() + static_cast<std::ptrdiff_t>(at + perWindow));
        const auto fit = qvtest::findTone(part, in.rate, hz, 0.2);
        const double w0 = 2.0 * std::numbers::pi * hz / in.rate;
        const auto phaseAt = [&](size_t k) {
            const auto f0 = qvtest::fitTone(part.data() + k, stretch, hz, in.rate);
            return f0.phase - w0 * static_cast<double>(k);
        };
        const double drift = std::remainder(phaseAt(perWindow - stretch) - phaseAt(0), 2.0 * std::numbers::pi);
        const double local = drift / (static_cast<double>(perWindow - stretch) / in.rate);
        const auto endpoint = qvtest::fitTone(part, hz + local / (2.0 * std::numbers::pi), in.rate);
        windows.push_back({ settle + static_cast<double>(at) / in.rate, fit.residualDb, endpoint.residualDb });
    }
    std::sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) { return a.db > b.db; });
    for (int k = 0; k < worst && k < static_cast<int>(windows.size()); ++k)
    {
        const auto& w = windows[static_cast<size_t>(k)];
        double lo = 1e9, hi = -1e9, late = 0.0, behindLo = 1e12, behindHi = -1e12;
        uint64_t splicesBefore = 0, splicesAfter = 0;
        bool first = true;
        for (const auto& r : in.records)
        {
            if (r.t + in.block / in.rate < w.t - 0.0 || r.t > w.t + 0.1)
                continue;
            if (first)
                splicesBefore = r.splices, first = false;
            splicesAfter = r.splices;
            lo = std::min(lo, r.speed), hi = std::max(hi, r.speed);
            late = std::max(late, r.lateUs);
            behindLo = std::min(behindLo, r.behind), behindHi = std::max(behindHi, r.behind);
        }
        double writeLate = 0.0;
        for (size_t p = 0; p < writeLateUs.size(); ++p)
        {
            const double at = writeStart + 0.02 * static_cast<double>(p + 1);
            if (at >= w.t - 0.1 && at <= w.t + 0.1)
                writeLate = std::max(writeLate, writeLateUs[p]);
        }
        // The same window's THD+N with the fit at the window's endpoint pitch, as the bench fits it.
        std::printf("  worst %d: %.1f s, %.1f dB (%.1f at the endpoint pitch), speed %.3f..%.3f ppm off 1 (range %.3f ppm), splices %llu, "
                    "latest block %.0f us, latest write %.0f us, behind %.1f..%.1f frames\n",
                    k + 1, w.t, w.db, w.endpointDb, (lo - 1.0) * 1e6, (hi - 1.0) * 1e6, (hi - lo) * 1e6,
                    static_cast<unsigned long long>(splicesAfter - splicesBefore), late, writeLate, behindLo, behindHi);
        if (k == 0 && series)
            for (const auto& r : in.records)
                if (r.t >= w.t - 1.5 && r.t <= w.t + 0.5)
                    std::printf("    %.4f s: late %6.0f us, speed %+9.3f, learnt %+9.3f, level %+7.3f ppm, behind %7.1f, ahead %6.2f frames\n",
                                r.t, r.lateUs, (r.speed - 1.0) * 1e6, (r.learnt - 1.0) * 1e6, (r.speed / r.learnt - 1.0) * 1e6,
                                r.behind, r.ahead);
    }
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: live-mic-monitor-trace RATE BLOCK [--settle S] [--measure S] [--busy N] [--worst K]\n");
        return 2;
    }
    const double rate = std::atof(argv[1]);
    const int block = std::atoi(argv[2]);
    double settle = 15.0, measure = 25.0;
    int busy = 0, worst = 5;
    for (int i = 3; i + 1 < argc; i += 2)
    {
        const juce::String a(argv[i]);
        if (a == "--settle")
            settle = std::atof(argv[i + 1]);
        else if (a == "--measure")
            measure = std::atof(argv[i + 1]);
        else if (a == "--busy")
            busy = std::atoi(argv[i + 1]);
        else if (a == "--worst")
            worst = std::atoi(argv[i + 1]);
        else if (a == "--series")
            series = std::atoi(argv[i + 1]) != 0;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("qv-trace-" + juce::Uuid().toDashedString());
    ::mkdir(folder.getFullPathName().toRawUTF8(), 0700);
    const qvbench::BusyProcesses spinning(busy);
    std::printf("live-mic-monitor-trace: %.0f Hz, %d frames, %.0f s settling, %.0f s measured, %d busy processes of one\n"
                "thread at normal priority beside it\n",
                rate, block, settle, measure, spinning.size());
    {
        // A ring of its own per instance (each writes its read position back), written together.
        std::vector<std::unique_ptr<qvtest::TestRingWriter>> writers;
        std::vector<std::unique_ptr<Instance>> instances;
        for (const double offset : { 0.0, 500.0e-6, -500.0e-6 })
        {
            const auto sub = folder.getChildFile("ring" + juce::String(writers.size()));
            ::mkdir(sub.getFullPathName().toRawUTF8(), 0700);
            const auto file = sub.getChildFile("LiveMicRingBuffer");
            writers.push_back(std::make_unique<qvtest::TestRingWriter>(file));
            auto in = std::make_unique<Instance>(Instance { rate, block, offset, nullptr, {}, {}, {} });
            in->source = std::make_unique<LiveMicMonitorSource>(file, LiveMicMonitorSource::ReaderTiming { 10 });
            in->source->monitor.store(true);
            in->source->setGainDb(0.0f);
            in->source->prepareToPlay(block, rate);
            instances.push_back(std::move(in));
        }
        while (std::any_of(instances.begin(), instances.end(), [](const auto& in) { return in->source->header.load() == nullptr; }))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto& w : writers)
            w->start(7);
        // The writer: 20 ms packets on the steady clock, stamped as the engine stamps them;
        // how late each one was written is kept.
        std::vector<double> writeLate;
        writeLate.reserve(static_cast<size_t>((settle + measure + 2.0) * 50.0));
        std::atomic<bool> writing { true };
        const auto writeStart = Clock::now();
        std::thread engine([&] {
            const auto tone = [](uint64_t f) {
                return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(f) / 48000.0));
            };
            for (uint64_t p = 1; writing.load(); ++p)
            {
                const auto due = writeStart + std::chrono::nanoseconds(static_cast<int64_t>(20.0e6 * static_cast<double>(p)));
                std::this_thread::sleep_until(due);
                for (auto& w : writers)
                {
                    w->write(960, tone);
                    const auto now = nowNs();
                    w->ring().lastWriteMs.store(static_cast<uint64_t>(now / 1000000));
                    w->ring().sharedMemoryWriteTimestampNs.store(static_cast<uint64_t>(now));
                }
                writeLate.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
            }
        });
        const auto hostStart = Clock::now() + std::chrono::milliseconds(200);
        const double hostStartAfterWrites = std::chrono::duration<double>(hostStart - writeStart).count();
        for (size_t i = 0; i < instances.size(); ++i)
        {
            Instance* p = instances[i].get();
            const LiveMicIPC::SharedData* ring = &writers[i]->ring();
            instances[i]->thread = std::thread([p, hostStart, settle, measure, ring] { play(*p, hostStart, settle + measure, *ring); });
        }
        for (auto& in : instances)
            in->thread.join();
        writing.store(false);
        engine.join();
        for (size_t i = 0; i < instances.size(); ++i)
        {
            writers[i]->stop();
            std::printf("underruns %llu, trims %llu; ", static_cast<unsigned long long>(writers[i]->ring().underrunCount.load()),
                        static_cast<unsigned long long>(writers[i]->ring().latencyTrimCount.load()));
            report(*instances[i], settle, worst, writeLate, -hostStartAfterWrites);
        }
        instances.clear();
    }
    folder.deleteRecursively();
    return 0;
}
