// plugin-runner: the built Quorvin.vst3 in our VST3 host as a DAW runs it, for black-box
// tests and benchmarks that need the real bundle next to the real engine. It loads the
// bundle, restores the given settings, prepares at the given rate and block size and
// processes blocks, in real time or as fast as it can, until the given time has passed or
// its standard input closes. Prints one JSON object a line on standard output:
//   {"event": "ready"}                                 prepared, settings restored
//   {"event": "onset", "frame": n, "steadyNs": t}      with --onset: output channel 0 rose
//                                                     above the level after a quiet spell;
//                                                     t is the steady clock when the block
//                                                     holding frame n left the plug-in
//   {"event": "done", "blocks": n}                     finished
//
//   plugin-runner [--bundle=PATH] [--rate=44100] [--block=512] [--seconds=S]
//                 [--settings='liveMicMonitor="1" ...'] [--input=silence|signal|sine:HZ:AMP]
//                 [--out=FILE] [--in=FILE] [--realtime] [--onset=LEVEL] [--offline=FIRST:COUNT]
// --out and --in receive the output and the input as interleaved stereo float32.
// --offline renders COUNT blocks from block FIRST (counted from 0) in the VST3 offline
// process mode, as a DAW bouncing a mix, as fast as it can, then goes on as before.

#include "NoDisplay.h"
#include "PluginHost.h"
#include "RunnerProtocol.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <thread>

namespace
{
juce::String option(const juce::StringArray& args, const juce::String& name, const juce::String& fallback = {})
{
    for (const auto& a : args)
        if (a.startsWith("--" + name + "="))
            return a.fromFirstOccurrenceOf("=", false, false);
    return fallback;
}

bool flag(const juce::StringArray& args, const juce::String& name)
{
    return args.contains("--" + name);
}
} // namespace

int main(int argc, char** argv)
{
    qvtest::detachFromDisplays();
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add(argv[i]);

    const double rate = option(args, "rate", "44100").getDoubleValue();
    const int block = option(args, "block", "512").getIntValue();
    const double seconds = option(args, "seconds", "0").getDoubleValue();
    const bool realtime = flag(args, "realtime");
    const juce::String input = option(args, "input", "silence");
    const float onsetLevel = option(args, "onset", "0").getFloatValue();
    const auto offlineSpan = option(args, "offline");
    const int64_t offlineFirst = offlineSpan.upToFirstOccurrenceOf(":", false, false).getLargeIntValue();
    const int64_t offlineCount = offlineSpan.isEmpty() ? 0 : offlineSpan.fromFirstOccurrenceOf(":", false, false).getLargeIntValue();

    juce::String error;
    auto plugin = qvtest::loadPlugin(option(args, "bundle", QV_PLUGIN_BUNDLE), rate, block, error);
    if (plugin == nullptr)
    {
        std::fprintf(stderr, "plugin-runner: %s\n", error.toRawUTF8());
        return 1;
    }
    plugin->setPlayConfigDetails(2, 2, rate, block);
    plugin->prepareToPlay(rate, block);
    const auto settings = option(args, "settings");
    if (settings.isNotEmpty())
        qvtest::setComponentState(*plugin, qvtest::wrapSettings("<QUORVIN_SETTINGS " + settings + "/>"));

    std::ofstream out, in;
    if (option(args, "out").isNotEmpty())
        out.open(option(args, "out").toStdString(), std::ios::binary);
    if (option(args, "in").isNotEmpty())
        in.open(option(args, "in").toStdString(), std::ios::binary);

    // Standard input closing (or "quit") ends the run.
    const auto& stop = qvtest::watchForQuit();

    qvtest::emitLine("{\"event\": \"ready\"}");

    const double hz = input.startsWith("sine:") ? input.fromFirstOccurrenceOf(":", false, false).upToFirstOccurrenceOf(":", false, false).getDoubleValue() : 0.0;
    const float amplitude = input.startsWith("sine:") ? input.fromLastOccurrenceOf(":", false, false).getFloatValue() : 0.0f;
    const auto blocks = seconds > 0 ? static_cast<int64_t>(std::ceil(seconds * rate / block)) : INT64_MAX;
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * block / rate));
    auto next = std::chrono::steady_clock::now();
    qvtest::OnsetLines onsets(onsetLevel, rate);
    int64_t frame = 0, done = 0;
    for (; done < blocks && ! stop.load(); ++done)
    {
        if (input == "signal")
            qvtest::fillTestSignal(buffer, static_cast<uint32_t>(done));
        else
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < block; ++i)
                    buffer.setSample(c, i, hz > 0 ? amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(frame + i) / rate)) : 0.0f);
        if (in.is_open())
            qvtest::writeInterleaved(in, buffer);
        const bool offline = done >= offlineFirst && done < offlineFirst + offlineCount;
        plugin->setNonRealtime(offline);
        if (offline)
            next = std::chrono::steady_clock::now();
        else if (realtime)
        {
            next += period;
            std::this_thread::sleep_until(next);
        }
        plugin->processBlock(buffer, midi);
        const int64_t left = qvtest::steadyClockNs();
        if (out.is_open())
            qvtest::writeInterleaved(out, buffer);
        onsets.block(buffer, block, frame, left);
        frame += block;
    }
    plugin->releaseResources();
    qvtest::emitLine("{\"event\": \"done\", \"blocks\": " + std::to_string(done) + "}");
    out.close();
    in.close();
    plugin.reset();
    std::_Exit(0);
}
