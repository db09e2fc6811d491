// The built Quorvin.vst3 called as some hosts call it: 512 frames announced in
// setupProcessing, then process calls of 1024 up to 65536 frames (a render after a change of
// the buffer size, an offline bounce, a host that announces a small block and renders in
// large ones), through the binary interface with our own host, every host channel ending on
// a page no access is allowed to. Take sync plays those calls exactly as the announced blocks
// play the same timeline, offline and in real time; an automation point inside such a call
// acts where announced blocks would have taken it; the Live Mic monitor adds its sound to
// every frame of them; and the component still answers every interface of the framework's own.

#include "LiveMicIPC.h"
#include "NoDisplay.h"
#include "PluginHost.h"
#include "TestRingWriter.h"
#include "TestRun.h"
#include "ToneAnalysis.h"
#include "Vst3AudioHost.h"
#include "WavFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

using namespace qvtest;

namespace
{
juce::File recordings;
std::string bundlePath;
const ClassId unknownIid = classIdFromWords(0x00000000, 0x00000000, 0xC0000000, 0x00000046);

/** A copy of the bundle without Contents/Helpers: the plug-in finds no engine to launch, so
    no writer but the test's ever meets the Live Mic ring. */
std::string bundleWithoutEngine()
{
    const juce::File source(QV_PLUGIN_BUNDLE);
    const auto copy = juce::File("/tmp/hosted-large-calls").getChildFile(source.getFileName());
    if (! copy.isDirectory())
    {
        if (! source.copyDirectoryTo(copy))
            return {};
        copy.getChildFile("Contents/Helpers").deleteRecursively();
    }
    return copy.getFullPathName().toStdString();
}

/** Deterministic full-band material: a different noise on each channel. */
float noiseAt(int channel, int frame)
{
    uint32_t x = static_cast<uint32_t>(frame) * 2654435761u + static_cast<uint32_t>(channel) * 40503u + 1u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<float>(static_cast<int32_t>(x)) / 4294967296.0f; // within +-0.5
}

/** Stores a 32-bit float stereo take of noise and its sidecar, whose one anchor puts take
    frame 0 at host frame 0 of a host running at hostRate. */
void storeTake(const juce::String& id, uint32_t rate, uint32_t frames, double hostRate)
{
    const auto bytes = float32WavBytes(2, rate, frames, noiseAt);
    recordings.getChildFile("2026-01-01_" + id + ".wav").replaceWithData(bytes.data(), bytes.size());
    const juce::String sidecar = "{\"takeId\": \"" + id + "\", \"title\": \"" + id + "\", \"sampleRate\": " + juce::String(rate)
                                 + ", \"bitDepth\": 32, \"channels\": 2, \"sizeBytes\": " + juce::String(bytes.size())
                                 + ", \"durationMs\": " + juce::String(static_cast<int64_t>(frames) * 1000 / rate)
                                 + ", \"createdAt\": \"2026-01-01T10:00:00Z\", \"musicTiming\": {\"alignment\": \"measured\","
                                 + " \"partStartSample\": 0, \"anchors\": [[0, 0, " + juce::String(hostRate, 1)
                                 + ", 0, 0, true, 0]]}}";
    recordings.getChildFile("2026-01-01_" + id + ".json").replaceWithText(sidecar);
}

std::string settings(const juce::String& xml)
{
    const auto block = wrapSettings(xml);
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

ClassId componentClass(const Vst3Module& module)
{
    for (const auto& c : module.classes())
        if (c.category == "Audio Module Class")
            return c.cid;
    return {};
}

/** The call sizes of a host that announced 512 frames: 1.5 s of announced blocks, then
    longer and longer calls, then announced blocks again. */
std::vector<int> largerThanAnnounced(double rate, std::initializer_list<int> large = { 1024, 4096, 8192, 32768, 40000, 65536 })
{
    std::vector<int> sizes(static_cast<size_t>(1.5 * rate / 512), 512);
    sizes.insert(sizes.end(), large);
    sizes.insert(sizes.end(), 8, 512);
    return sizes;
}

int64_t framesIn(const std::vector<int>& sizes)
{
    int64_t total = 0;
    for (const int n : sizes)
        total += n;
    return total;
}

/** The same timeline in announced blocks, at least as long. */
std::vector<int> announcedBlocksFor(const std::vector<int>& sizes)
{
    return std::vector<int>(static_cast<size_t>((framesIn(sizes) + 511) / 512), 512);
}

/** A point of the bypass parameter at a host frame of the timeline. */
struct Point
{
    int64_t frame;
    double value;
};

/** The timeline from host frame 0 in calls of the given sizes, channels 0 and 1 of the
    output interleaved, cut to `frames`; the input is the noise of channels 2 and 3, the
    automation points go to the call whose frames hold them. Each call has channels of its
    own size, each ending on a guard page; a call that is not processed fails the test. */
std::vector<float> render(Vst3AudioHost& host, const std::vector<int>& sizes, int64_t frames, uint32_t bypassId = 0,
                          const std::vector<Point>& points = {}, const std::function<void(int)>& beforeCall = {})
{
    std::vector<float> out;
    out.reserve(static_cast<size_t>(2 * frames));
    int64_t at = 0;
    for (const int n : sizes)
    {
        GuardPagedChannels<> input(2, n), output(2, n);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
                input.channel(c)[i] = 0.25f * noiseAt(c + 2, static_cast<int>(at + i));
        HostParameterChanges changes;
        for (const auto& p : points)
            if (p.frame >= at && p.frame < at + n)
                changes.add(bypassId, static_cast<int32_t>(p.frame - at), p.value);
        if (beforeCall)
            beforeCall(n);
        const int32_t result = host.process(input.data(), output.data(), n, at, points.empty() ? nullptr : &changes);
        EXPECT_EQ(result, 0) << "the call of " << n << " frames at host frame " << at;
        for (int i = 0; i < n && at + i < frames; ++i)
        {
            out.push_back(output.channel(0)[i]);
            out.push_back(output.channel(1)[i]);
        }
        at += n;
    }
    return out;
}

/** Where two interleaved renders differ in any bit: empty when they do not. */
std::string differences(const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    size_t count = 0, first = a.size();
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
        {
            ++count;
            first = std::min(first, i);
        }
    if (count == 0)
        return {};
    return std::to_string(count) + " samples, the first at frame " + std::to_string(first / 2) + ": " + std::to_string(a[first])
           + " against " + std::to_string(b[first]);
}

/** Frames where the plug-in added nothing to its input: its take is silent there. */
size_t framesWithoutTake(const std::vector<float>& out)
{
    size_t silent = 0;
    for (size_t i = 0; i < out.size(); i += 2)
        silent += out[i] == 0.25f * noiseAt(2, static_cast<int>(i / 2)) ? 1 : 0;
    return silent;
}

/** An instance of the bundle's component with take sync on and the take restored, waiting
    until the take plays (the library lists it once stable, then it loads). */
struct TakeSyncInstance
{
    Vst3AudioHost host;

    TakeSyncInstance(const Vst3Module& module, const juce::String& takeId, double rate, bool offline)
        : host(module, componentClass(module))
    {
        EXPECT_TRUE(host.ok()) << host.error();
        if (! host.ok())
            return;
        EXPECT_TRUE(host.restoreState(settings("<QUORVIN_SETTINGS takeSyncPlayback=\"1\" autoLoad=\"0\" lastTakeId=\"" + takeId + "\"/>")));
        EXPECT_TRUE(host.start(rate, 512, offline)) << host.error();
    }

    bool waitForTake(int64_t insideTake)
    {
        for (int i = 0; i < 400; ++i)
        {
            GuardPagedChannels<> input(2, 512), output(2, 512);
            std::fill(input.channel(0), input.channel(0) + 512, 0.0f);
            std::fill(input.channel(1), input.channel(1) + 512, 0.0f);
            host.process(input.data(), output.data(), 512, insideTake);
            for (int k = 0; k < 512; ++k)
                if (output.channel(0)[k] != 0.0f)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the take never played";
        return false;
    }
};

struct TakeCase
{
    double hostRate;
    uint32_t takeRate;
};
const TakeCase takeCases[] = { { 48000.0, 44100 }, { 96000.0, 48000 } };
} // namespace

TEST(HostedLargeCalls, TheComponentAnswersTheFrameworksInterfacesAndEveryAnswerIsItself)
{
    Vst3Module module(bundlePath);
    ASSERT_TRUE(module.isOpen()) << module.error();
    Vst3AudioHost host(module, componentClass(module));
    ASSERT_TRUE(host.ok()) << host.error();
    const auto identityOf = [](Steinberg::FUnknown* object) -> void* {
        void* unknown = nullptr;
        if (object->queryInterface(unknownIid.data(), &unknown) != 0 || unknown == nullptr)
            return nullptr;
        static_cast<Steinberg::FUnknown*>(unknown)->release();
        return unknown;
    };
    void* const identity = identityOf(host.component);
    ASSERT_NE(identity, nullptr);
    const std::pair<const char*, ClassId> offered[] = {
        { "IPluginBase", classIdFromWords(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625) },
        { "IComponent", classIdFromWords(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802) },
        { "IAudioProcessor", audioProcessorIid },
        { "IUnitInfo", classIdFromWords(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1) },
        { "IConnectionPoint", classIdFromWords(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1) },
        { "IProcessContextRequirements", processContextRequirementsIid },
    };
    for (const auto& [name, iid] : offered)
    {
        void* answer = nullptr;
        ASSERT_EQ(host.component->queryInterface(iid.data(), &answer), 0) << name;
        ASSERT_NE(answer, nullptr) << name;
        auto* asked = static_cast<Steinberg::FUnknown*>(answer);
        EXPECT_EQ(identityOf(asked), identity) << name << " answers with another object";
        // From every answer, the same audio processor: the guarded one.
        void* processor = nullptr;
        ASSERT_EQ(asked->queryInterface(audioProcessorIid.data(), &processor), 0) << name;
        EXPECT_EQ(processor, static_cast<void*>(host.processor)) << name;
        static_cast<Steinberg::FUnknown*>(processor)->release();
        asked->release();
    }
    void* requirements = nullptr;
    ASSERT_EQ(host.component->queryInterface(processContextRequirementsIid.data(), &requirements), 0);
    // The framework asks for the transport state and the positions.
    EXPECT_NE(static_cast<Steinberg::Vst::IProcessContextRequirements*>(requirements)->getProcessContextRequirements(), 0u);
    static_cast<Steinberg::FUnknown*>(requirements)->release();

    // The framework's private ids: its processor object (which its controller asks a
    // connection point for) is still handed out; the framework's component itself, by its
    // class id, never: that would reach process() without the guard.
    void* processorObject = nullptr;
    EXPECT_EQ(host.component->queryInterface(classIdFromWords(0x0101ABAB, 0xABCDEF01, fourCC("QvOr"), fourCC("Qvor")).data(), &processorObject), 0);
    EXPECT_NE(processorObject, nullptr);
    if (processorObject != nullptr)
        static_cast<Steinberg::FUnknown*>(processorObject)->release();
    void* inner = nullptr;
    const bool answered = host.component->queryInterface(componentClass(module).data(), &inner) == 0 && inner != nullptr;
    if (answered)
    {
        EXPECT_EQ(identityOf(static_cast<Steinberg::FUnknown*>(inner)), identity);
        static_cast<Steinberg::FUnknown*>(inner)->release();
    }
}

TEST(HostedLargeCalls, TakeSyncInCallsLargerThanAnnouncedEqualsTheAnnouncedBlocksSampleForSample)
{
    Vst3Module module(bundlePath);
    ASSERT_TRUE(module.isOpen()) << module.error();
    for (const auto& c : takeCases)
    {
        SCOPED_TRACE(testing::Message() << c.takeRate << " Hz take at a " << c.hostRate << " Hz host");
        const juce::String id = "large-" + juce::String(static_cast<int>(c.hostRate));
        storeTake(id, c.takeRate, c.takeRate * 6, c.hostRate);
        const auto sizes = largerThanAnnounced(c.hostRate);
        const int64_t frames = framesIn(sizes);

        // Offline: every block waits for its reads, and both renders are exact.
        TakeSyncInstance offline(module, id, c.hostRate, true);
        ASSERT_TRUE(offline.waitForTake(c.hostRate));
        const auto reference = render(offline.host, announcedBlocksFor(sizes), frames);
        ASSERT_EQ(framesWithoutTake(reference), 0u) << "the announced blocks left a gap";
        const auto large = render(offline.host, sizes, frames);
        EXPECT_EQ(differences(large, reference), "");

        // In real time, paced by the clock: nothing waits for a read, and the read-ahead holds
        // each call whole. A run the machine held up (a block read too late) plays silence
        // there, never anything else, and is taken again.
        TakeSyncInstance realtime(module, id, c.hostRate, false);
        std::vector<float> paced;
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            // The timeline's start played once, then time for the read-ahead to fill its window.
            ASSERT_TRUE(realtime.waitForTake(0));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            auto due = std::chrono::steady_clock::now();
            paced = render(realtime.host, sizes, frames, 0, {}, [&](int n) {
                std::this_thread::sleep_until(due);
                due += std::chrono::nanoseconds(static_cast<int64_t>(1.0e9 * n / c.hostRate));
            });
            ASSERT_EQ(paced.size(), reference.size());
            for (size_t i = 0; i < paced.size(); ++i)
            {
                const float input = 0.25f * noiseAt(static_cast<int>(i % 2) + 2, static_cast<int>(i / 2));
                if (paced[i] != input)
                {
                    ASSERT_EQ(paced[i], reference[i]) << "frame " << i / 2;
                }
            }
            if (framesWithoutTake(paced) == 0)
                break;
        }
        EXPECT_EQ(framesWithoutTake(paced), 0u) << "the real-time render kept a gap";
    }
}

TEST(HostedLargeCalls, AnAutomationPointInsideALargeCallActsInThePieceItFallsIn)
{
    // The bypass switched on at a frame inside an 8192-frame call and off again inside a
    // 40000-frame one: what announced blocks given those points do, frame for frame.
    Vst3Module module(bundlePath);
    ASSERT_TRUE(module.isOpen()) << module.error();
    const double rate = 48000.0;
    const juce::String id = "automated";
    storeTake(id, 44100, 44100 * 6, rate);
    std::vector<int> sizes(static_cast<size_t>(rate / 512), 512);
    const int64_t start = framesIn(sizes);
    for (const int n : { 8192, 1024, 40000 })
        sizes.push_back(n);
    sizes.insert(sizes.end(), 4, 512);
    const int64_t frames = framesIn(sizes);
    const std::vector<Point> points = { { start + 3001, 1.0 }, { start + 8192 + 1024 + 17777, 0.0 } };

    TakeSyncInstance instance(module, id, rate, true);
    uint32_t bypass = 0;
    ASSERT_TRUE(instance.host.connectController(module));
    ASSERT_TRUE(instance.host.findBypassParameter(bypass));
    ASSERT_TRUE(instance.waitForTake(static_cast<int64_t>(rate)));
    const auto reference = render(instance.host, announcedBlocksFor(sizes), frames, bypass, points);
    const auto large = render(instance.host, sizes, frames, bypass, points);
    EXPECT_EQ(differences(large, reference), "");
    // The bypass did act: from the announced block that holds the first point to the one
    // that holds the second, the input passes alone.
    const int64_t bypassed = (points[1].frame / 512 - points[0].frame / 512) * 512;
    EXPECT_EQ(static_cast<int64_t>(framesWithoutTake(reference)), bypassed);
}

TEST(HostedLargeCalls, TheLiveMicMonitorPlaysThroughEveryFrameOfCallsLargerThanAnnounced)
{
    // The ring written as the engine writes it, in 20 ms packets, for the time each call
    // stands for: a 1 kHz tone at -6 dBFS, the monitor at 0 dB. After announced blocks, calls
    // as large as the one-second ring lets the writer stay ahead of, up to twice the
    // processor's own buffer: the monitor adds the tone to every frame of each of them at its
    // level, with no underrun and no cut of the latency. (How its steering follows a host
    // whose calls change size this much is the steering's own matter: not judged here.)
    Vst3Module module(bundlePath);
    ASSERT_TRUE(module.isOpen()) << module.error();
    struct Case
    {
        double rate;
        std::vector<int> large;
    };
    for (const Case& c : { Case { 48000.0, { 1024, 4096, 8192, 32768, 40000 } }, Case { 96000.0, { 1024, 4096, 8192, 32768, 40000, 65536 } } })
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz host");
        TestRingWriter writer(LiveMicIPC::file());
        Vst3AudioHost host(module, componentClass(module));
        ASSERT_TRUE(host.ok()) << host.error();
        ASSERT_TRUE(host.restoreState(settings("<QUORVIN_SETTINGS liveMicMonitor=\"1\" liveMicGainDb=\"0\"/>")));
        ASSERT_TRUE(host.start(c.rate, 512, false)) << host.error();
        writer.start(static_cast<uint64_t>(c.rate));
        const auto tone = [](uint64_t f) {
            return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(f) / 48000.0));
        };
        const auto feed = [&](int n) { writer.advance(n / c.rate, 0.0, tone, 960); };
        // Until the plug-in reads, then 30 s of announced blocks for the steering to settle.
        const auto readBefore = writer.ring().framesRead.load();
        for (int i = 0; i < 20000 && writer.ring().framesRead.load() == readBefore; ++i)
        {
            render(host, std::vector<int> { 512 }, 0, 0, {}, feed);
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the reader looks for the ring on its own clock
        }
        ASSERT_GT(writer.ring().framesRead.load(), readBefore) << "the plug-in never read the ring";
        render(host, std::vector<int>(static_cast<size_t>(30.0 * c.rate / 512), 512), 0, 0, {}, feed);

        const uint64_t underruns = writer.ring().underrunCount.load(), trims = writer.ring().latencyTrimCount.load();
        std::vector<int> sizes(c.large);
        sizes.insert(sizes.end(), 8, 512);
        const auto out = render(host, sizes, framesIn(sizes), 0, {}, feed);
        EXPECT_EQ(writer.ring().underrunCount.load(), underruns);
        EXPECT_EQ(writer.ring().latencyTrimCount.load(), trims);
        // The monitor's part (the output less the input), in stretches of a tone period and
        // more: each holds the tone's peaks.
        const auto stretch = static_cast<size_t>(c.rate / 1000.0) * 2;
        size_t from = 0;
        for (const int n : c.large)
        {
            for (size_t at = from; at + stretch <= from + static_cast<size_t>(n); at += stretch)
            {
                float peak = 0.0f;
                for (size_t k = at; k < at + stretch; ++k)
                    peak = std::max(peak, std::abs(out[2 * k] - 0.25f * noiseAt(2, static_cast<int>(k))));
                ASSERT_NEAR(peak, 0.5f, 0.01f) << "the call of " << n << " frames, at its frame " << at - from;
            }
            from += static_cast<size_t>(n);
        }
        writer.stop();
    }
}

int main(int argc, char** argv)
{
    detachFromDisplays();
    // A home of our own whose recordings folder holds the tests' takes.
    const auto home = juce::File::createTempFile("large-calls-home");
    recordings = home.getChildFile("Music/Quorvin/Recordings");
    recordings.createDirectory();
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    bundlePath = bundleWithoutEngine();
    if (bundlePath.empty())
    {
        std::fprintf(stderr, "cannot copy the bundle\n");
        return 1;
    }
    const int result = qvtest::runTests();
    home.deleteRecursively();
    return result;
}
