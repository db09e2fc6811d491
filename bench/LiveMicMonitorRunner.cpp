// live-mic-monitor-runner: the Live Mic monitor source itself, in place of the bundle, for the
// benches that compare its steerings. The bundle always steers by the clocks; the older
// steering from the fill is chosen only by the monitor's constructor, so the benches run it
// here. The source plays as the processor plays it: monitoring at 0 dB, safe, unmuted, its
// block called while the ring is active and for the block after, into a cleared stereo
// buffer.
//
//   live-mic-monitor-runner [--steering=clock|fill] [--rate=48000] [--block=256] [--realtime]
//                           [--onset=LEVEL] [--out=FILE]
// plays the engine's ring as tests/host/plugin-runner plays the bundle, for bench/live-mic-e2e:
// the same options and the same lines on standard output ("ready", "onset", "done"); its
// standard input closing (or "quit") ends the run; --out receives the output as interleaved
// stereo float32.
//
//   live-mic-monitor-runner --cell clock|fill RATE BLOCK OFFSET SETTLE SECONDS OUT REALTIME
// is one cell of bench/live-mic-monitor (see bench/support/MonitorCell.h).

#include "LiveMicIPC.h"
#include "MonitorCell.h"
#include "NoDisplay.h"
#include "RunnerProtocol.h"
#include "livemic/LiveMicMonitorSource.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
/** The monitor source as the processor drives it. */
class MonitorPlayer final : public qvbench::MonitorCellPlayer
{
public:
    MonitorPlayer(LiveMicSpeedSteering::Strategy strategy, double rate, int block)
        : source(LiveMicIPC::file(), {}, strategy)
    {
        source.prepareToPlay(block, rate);
        source.setGainDb(0.0f);
        source.monitor.store(true);
    }

    void processBlock(juce::AudioBuffer<float>& buffer) override
    {
        // As the processor: the block is asked for while the ring is active and once more
        // after; the buffer comes cleared, so what it holds then is what the processor adds.
        const bool active = source.isRingActive();
        if (active || wasActive)
            source.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, buffer.getNumSamples()));
        wasActive = active;
    }

private:
    LiveMicMonitorSource source;
    bool wasActive = false;
};

bool strategyFrom(const std::string& name, LiveMicSpeedSteering::Strategy& strategy)
{
    if (name != "clock" && name != "fill")
    {
        std::fprintf(stderr, "live-mic-monitor-runner: no steering \"%s\" (clock or fill)\n", name.c_str());
        return false;
    }
    strategy = name == "fill" ? LiveMicSpeedSteering::Strategy::fill : LiveMicSpeedSteering::Strategy::clock;
    return true;
}

std::string option(const std::vector<std::string>& args, const std::string& name, const std::string& fallback)
{
    for (const auto& a : args)
        if (a.rfind("--" + name + "=", 0) == 0)
            return a.substr(name.size() + 3);
    return fallback;
}

/** Plays the engine's ring until standard input closes, as plugin-runner does. */
int runOnEnginesRing(const std::vector<std::string>& args)
{
    LiveMicSpeedSteering::Strategy strategy {};
    if (! strategyFrom(option(args, "steering", "clock"), strategy))
        return 2;
    const double rate = std::atof(option(args, "rate", "48000").c_str());
    const int block = std::atoi(option(args, "block", "256").c_str());
    const auto onsetLevel = static_cast<float>(std::atof(option(args, "onset", "0").c_str()));
    bool realtime = false;
    for (const auto& a : args)
        realtime = realtime || a == "--realtime";
    if (! (rate > 8000.0) || block <= 0)
    {
        std::fprintf(stderr, "live-mic-monitor-runner: a rate above 8000 and a block of at least 1 frame\n");
        return 2;
    }
    qvtest::detachFromDisplays();
    juce::ScopedJuceInitialiser_GUI juce;
    MonitorPlayer player(strategy, rate, block);
    std::ofstream out;
    if (const auto path = option(args, "out", ""); ! path.empty())
        out.open(path, std::ios::binary);

    const auto& stop = qvtest::watchForQuit();
    qvtest::emitLine("{\"event\": \"ready\"}");

    juce::AudioBuffer<float> buffer(2, block);
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * block / rate));
    auto next = std::chrono::steady_clock::now();
    qvtest::OnsetLines onsets(onsetLevel, rate);
    int64_t frame = 0, done = 0;
    for (; ! stop.load(); ++done)
    {
        buffer.clear();
        if (realtime)
        {
            next += period;
            std::this_thread::sleep_until(next);
        }
        player.processBlock(buffer);
        const int64_t left = qvtest::steadyClockNs();
        if (out.is_open())
            qvtest::writeInterleaved(out, buffer);
        onsets.block(buffer, block, frame, left);
        frame += block;
    }
    qvtest::emitLine("{\"event\": \"done\", \"blocks\": " + std::to_string(done) + "}");
    out.close();
    std::_Exit(0);
}
} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && std::string(argv[1]) == "--cell")
    {
        LiveMicSpeedSteering::Strategy strategy {};
        if (argc != 10 || ! strategyFrom(argv[2], strategy))
        {
            std::fprintf(stderr, "usage: live-mic-monitor-runner --cell clock|fill RATE BLOCK OFFSET SETTLE SECONDS OUT REALTIME\n");
            return 2;
        }
        return qvbench::runMonitorCell(argv + 3, [strategy](double rate, int block) {
            return std::make_unique<MonitorPlayer>(strategy, rate, block);
        });
    }
    return runOnEnginesRing(std::vector<std::string>(argv + 1, argv + argc));
}
