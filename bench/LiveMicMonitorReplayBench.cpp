// live-mic-monitor-replay: a real link's timing, replayed through the Live Mic monitor in
// simulated time. The write stamps a real engine left in the ring (bench/live-mic-e2e --dump
// keeps them: live-mic-e2e-probe-PROFILE-LINK-STEERING.json) say when each packet became
// visible; a ring writer of our own makes a 997 Hz tone at -6 dBFS visible at those same
// moments, stamped as the engine stamps, and the monitor source reads it in 256-frame blocks
// of a 48 kHz host whose blocks start up to 150 us late. The same writes therefore meet every
// steering alike, run after run: the clocks' steering and the older one from the fill
// (LiveMicSpeedSteering::Strategy::fill, the baseline) each play every file.
//
//   live-mic-monitor-replay PROBE.json [PROBE.json ...] [--track]
//
// Per file and steering, measured on the output as bench/live-mic-e2e measures it (the tone
// demodulated in 20 ms Hann windows 10 ms apart; windows that lost the tone left out): the
// speed's deviation from the clock ratio (the recording's writer and host share one clock,
// so it is 1) as its 99.9th percentile from 10 s on, in %; the worst pitch of the 1 s windows
// from 10 s on and from 20 s on, and of those from 1 s to 10 s (the young clock), in cents;
// underruns, trims and splices; the mean fill before a block from 10 s on and the range of its
// means over each second, in ms; and over all the files, the mean of each figure for both
// steerings and the clocks' as a ratio of the fill's. The packet is the files' most common
// write (10 ms: the low profile's ring target and safety, 20 ms: balanced's). --track
// prints, per second of the clocks' steering, the learnt clock difference and the level's
// correction on top of it (the speed against the learnt ratio), in ppm, and the splices so
// far.

#include "livemic/LiveMicMonitorSource.h"
#include "LiveMicIPC.h"
#include "ProbeWrites.h"
#include "TestRingWriter.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace
{
constexpr double hostRate = 48000.0;
constexpr int hostBlock = 256;
constexpr double toneHz = 997.0;
constexpr double settleSeconds = 10.0;

struct Recording
{
    uint64_t packetFrames = 960;
    std::vector<double> lateSeconds; // per packet: when it became visible after it fell due
};

Recording readRecording(const std::string& path)
{
    const auto writes = qvbench::readProbeWrites(path);
    std::map<int64_t, int> sizes;
    for (size_t i = 1; i < writes.size(); ++i)
        ++sizes[writes[i].frame - writes[i - 1].frame];
    Recording r;
    r.packetFrames = static_cast<uint64_t>(std::max_element(sizes.begin(), sizes.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
    if (r.packetFrames != 480 && r.packetFrames != 960)
        throw std::runtime_error(path + ": writes of " + std::to_string(r.packetFrames) + " frames, not a profile's packet");
    // Packet k ends at the first write's frame + (k + 1) packets and became visible with the
    // first write that reached that far; its lateness is that stamp against its due time,
    // the least of them taken as none.
    const int64_t first = writes.front().frame;
    std::vector<double> visible;
    size_t j = 0;
    for (int64_t end = first + static_cast<int64_t>(r.packetFrames); j < writes.size(); end += static_cast<int64_t>(r.packetFrames))
    {
        while (j < writes.size() && writes[j].frame < end)
            ++j;
        if (j == writes.size())
            break;
        const double due = static_cast<double>(end - first) / hostRate;
        visible.push_back(static_cast<double>(writes[j].ns - writes.front().ns) * 1.0e-9 - due);
    }
    const double least = *std::min_element(visible.begin(), visible.end());
    for (auto& v : visible)
        r.lateSeconds.push_back(v - least);
    return r;
}

struct Figures
{
    double speedP999 = 0.0;   // %
    double worstFrom10 = 0.0; // cents
    double worstFrom20 = 0.0;
    double worstYoung = 0.0;  // 1 s .. 10 s
    int windows = 0;
    uint64_t underruns = 0, trims = 0, splices = 0;
    double fillMs = 0.0;       // the mean fill before a block from 10 s on
    double fillRangeMs = 0.0;  // the range of its means over each second
};

Figures measure(const std::vector<float>& out)
{
    Figures f;
    const int hop = static_cast<int>(hostRate / 100.0);
    const int size = 2 * hop;
    std::vector<double> window(static_cast<size_t>(size));
    double windowSum = 0.0;
    for (int n = 0; n < size; ++n)
        windowSum += window[static_cast<size_t>(n)] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (size - 1));
    std::vector<double> phase, amplitude;
    for (size_t start = 0; start + static_cast<size_t>(size) <= out.size(); start += static_cast<size_t>(hop))
    {
        std::complex<double> c;
        for (int n = 0; n < size; ++n)
        {
            const double at = static_cast<double>(start + static_cast<size_t>(n));
            c += static_cast<double>(out[start + static_cast<size_t>(n)]) * window[static_cast<size_t>(n)]
                 * std::polar(1.0, -2.0 * std::numbers::pi * toneHz * at / hostRate);
        }
        amplitude.push_back(2.0 * std::abs(c) / windowSum);
        const double p = std::arg(c);
        phase.push_back(phase.empty() ? p : phase.back() + std::remainder(p - phase.back(), 2.0 * std::numbers::pi));
    }
    const auto settle = static_cast<size_t>(settleSeconds * 100.0);
    if (phase.size() <= settle + 101)
        return f;
    std::vector<double> measured(amplitude.begin() + static_cast<std::ptrdiff_t>(settle), amplitude.end());
    std::nth_element(measured.begin(), measured.begin() + static_cast<std::ptrdiff_t>(measured.size() / 2), measured.end());
    const double quietBelow = 0.5 * measured[measured.size() / 2];
    const auto quiet = [&](size_t i) { return amplitude[i] < quietBelow; };
    const double hopSeconds = hop / hostRate;
    std::vector<double> speeds;
    for (size_t i = settle; i + 1 < phase.size(); ++i)
        if (! quiet(i) && ! quiet(i + 1))
            speeds.push_back(std::abs((phase[i + 1] - phase[i]) / (2.0 * std::numbers::pi * hopSeconds) / toneHz));
    if (! speeds.empty())
    {
        std::sort(speeds.begin(), speeds.end());
        f.speedP999 = speeds[std::min(speeds.size() - 1, static_cast<size_t>(0.999 * static_cast<double>(speeds.size())))] * 100.0;
    }
    for (size_t begin = 100; begin + 100 < phase.size(); begin += 100)
    {
        bool lost = false;
        for (size_t i = begin; i <= begin + 100; ++i)
            lost = lost || quiet(i);
        if (lost)
            continue;
        const double mean = (phase[begin + 100] - phase[begin]) / (2.0 * std::numbers::pi * 100.0 * hopSeconds) / toneHz;
        const double cents = std::abs(1200.0 * std::log2(1.0 + mean));
        if (begin < settle)
            f.worstYoung = std::max(f.worstYoung, cents);
        else
        {
            ++f.windows;
            f.worstFrom10 = std::max(f.worstFrom10, cents);
            if (begin >= 2 * settle)
                f.worstFrom20 = std::max(f.worstFrom20, cents);
        }
    }
    return f;
}

bool track = false;

Figures replay(const Recording& recording, bool byFill, const juce::File& folder)
{
    const auto file = folder.getChildFile("LiveMicRingBuffer");
    qvtest::TestRingWriter writer(file);
    const bool low = recording.packetFrames == 480;
    std::mt19937 random(46);
    std::uniform_real_distribution<double> blockLate(0.0, 150.0e3);
    std::vector<float> out;
    std::vector<double> fills; // ms, before each block
    uint64_t underruns = 0, trims = 0, splices = 0;
    {
        LiveMicMonitorSource source(file, LiveMicMonitorSource::ReaderTiming { 10 },
                                    byFill ? LiveMicSpeedSteering::Strategy::fill : LiveMicSpeedSteering::Strategy::clock);
        source.setClock([&] { return writer.nowNs() + static_cast<int64_t>(blockLate(random)); });
        source.monitor.store(true);
        source.setGainDb(0.0f);
        source.prepareToPlay(hostBlock, hostRate);
        for (int i = 0; i < 2000 && source.header.load() == nullptr; ++i)
            juce::Thread::sleep(5);
        if (source.header.load() == nullptr)
            throw std::runtime_error("the monitor did not map the ring");
        writer.start(3, low ? 1680 : 3840, low ? 720 : 960);
        const auto packets = recording.lateSeconds.size();
        const double seconds = static_cast<double>(packets * recording.packetFrames) / hostRate;
        const auto tone = [](uint64_t f) {
            return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * toneHz * static_cast<double>(f) / hostRate));
        };
        const auto late = [&](uint64_t k) { return recording.lateSeconds[std::min<size_t>(k, packets - 1)]; };
        juce::AudioBuffer<float> buffer(2, hostBlock);
        const auto blocks = static_cast<int64_t>((seconds - 0.2) * hostRate / hostBlock);
        out.reserve(static_cast<size_t>(blocks * hostBlock));
        for (int64_t b = 0; b < blocks; ++b)
        {
            writer.advanceStamped(hostBlock / hostRate, 0.0, tone, recording.packetFrames, late);
            fills.push_back(static_cast<double>(writer.fill()) / 48.0);
            buffer.clear();
            source.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, hostBlock));
            out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + hostBlock);
            const auto second = static_cast<int64_t>(hostRate) / hostBlock;
            if (track && ! byFill && b % second == second - 1)
                std::printf("  %3lld s: learnt %+8.1f ppm, level %+7.1f ppm, splices %llu\n", static_cast<long long>((b + 1) / second),
                            source.clockEstimate().clockDifference() * 1e6, (source.readerSpeed() / source.learntSpeed() - 1.0) * 1e6,
                            static_cast<unsigned long long>(source.spliceCount()));
        }
        underruns = writer.ring().underrunCount.load();
        trims = writer.ring().latencyTrimCount.load();
        splices = source.spliceCount();
        writer.stop();
    }
    auto f = measure(out);
    f.underruns = underruns, f.trims = trims, f.splices = splices;
    const auto perSecond = static_cast<size_t>(hostRate) / hostBlock;
    const auto from = static_cast<size_t>(settleSeconds) * perSecond;
    double sum = 0.0, lo = 1e9, hi = -1e9;
    size_t count = 0;
    for (size_t b = from; b + perSecond <= fills.size(); b += perSecond)
    {
        double second = 0.0;
        for (size_t k = b; k < b + perSecond; ++k)
            second += fills[k];
        second /= static_cast<double>(perSecond);
        sum += second, ++count, lo = std::min(lo, second), hi = std::max(hi, second);
    }
    if (count > 0)
        f.fillMs = sum / static_cast<double>(count), f.fillRangeMs = hi - lo;
    return f;
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: live-mic-monitor-replay PROBE.json [PROBE.json ...] [--track]\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("qv-replay-" + juce::Uuid().toDashedString());
    ::mkdir(folder.getFullPathName().toRawUTF8(), 0700);
    int status = 0;
    Figures clocksSum, fillSum; // over the files replayed
    int replayed = 0;
    std::printf("live-mic-monitor-replay: a 48 kHz host, %d-frame blocks, in simulated time; the clocks' steering / the fill's\n"
                "file                                          packet  speed p99.9 %%      pitch from 10 s   from 20 s      1-10 s (cents)  "
                "underruns trims splices  fill ms (range)\n",
                hostBlock);
    for (int i = 1; i < argc; ++i)
        track = track || std::string(argv[i]) == "--track";
    for (int i = 1; i < argc; ++i)
    {
        if (std::string(argv[i]) == "--track")
            continue;
        try
        {
            const auto recording = readRecording(argv[i]);
            const auto clocks = replay(recording, false, folder);
            const auto fill = replay(recording, true, folder);
            std::string name = argv[i];
            name = name.substr(name.find_last_of('/') + 1);
            std::printf("%-45s %3llu ms %7.4f / %7.4f  %6.3f / %6.3f  %6.3f / %6.3f  %7.3f / %7.3f  %3llu / %3llu %llu / %llu %llu / %llu  %5.1f (%.1f) / %5.1f (%.1f)\n",
                        name.c_str(), static_cast<unsigned long long>(recording.packetFrames / 48), clocks.speedP999, fill.speedP999,
                        clocks.worstFrom10, fill.worstFrom10, clocks.worstFrom20, fill.worstFrom20, clocks.worstYoung, fill.worstYoung,
                        static_cast<unsigned long long>(clocks.underruns), static_cast<unsigned long long>(fill.underruns),
                        static_cast<unsigned long long>(clocks.trims), static_cast<unsigned long long>(fill.trims),
                        static_cast<unsigned long long>(clocks.splices), static_cast<unsigned long long>(fill.splices),
                        clocks.fillMs, clocks.fillRangeMs, fill.fillMs, fill.fillRangeMs);
            for (auto [sum, f] : { std::pair { &clocksSum, &clocks }, std::pair { &fillSum, &fill } })
            {
                sum->speedP999 += f->speedP999;
                sum->worstFrom10 += f->worstFrom10;
                sum->worstFrom20 += f->worstFrom20;
                sum->worstYoung += f->worstYoung;
            }
            ++replayed;
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "live-mic-monitor-replay: %s\n", e.what());
            status = 1;
        }
    }
    if (replayed > 1)
    {
        const auto ratio = [](double a, double b) { return b > 0.0 ? a / b : 0.0; };
        const double n = replayed;
        std::printf("mean over %d files, the clocks' steering / the fill's (ratio): speed p99.9 %.4f / %.4f %% (%.2fx), "
                    "pitch from 10 s %.3f / %.3f cents (%.2fx), from 20 s %.3f / %.3f (%.2fx), 1-10 s %.3f / %.3f (%.2fx)\n",
                    replayed, clocksSum.speedP999 / n, fillSum.speedP999 / n, ratio(clocksSum.speedP999, fillSum.speedP999),
                    clocksSum.worstFrom10 / n, fillSum.worstFrom10 / n, ratio(clocksSum.worstFrom10, fillSum.worstFrom10),
                    clocksSum.worstFrom20 / n, fillSum.worstFrom20 / n, ratio(clocksSum.worstFrom20, fillSum.worstFrom20),
                    clocksSum.worstYoung / n, fillSum.worstYoung / n, ratio(clocksSum.worstYoung, fillSum.worstYoung));
    }
    folder.deleteRecursively();
    return status;
}
