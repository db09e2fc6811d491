// Blocks longer than the processor was prepared for, and than its sources' buffers, as hosts
// make them now and then (a render after a change of the buffer size, a bounce, a host that
// announces a small block and renders in large ones): announced 512 frames, then calls of
// 1024 up to 65536 frames. Take sync and the preview play them as the announced blocks play
// the same timeline, sample for sample: offline exactly, and in real time too, where take
// sync's read-ahead and the preview's hold the whole of such a call.

#include "processor/PluginProcessor.h"
#include "RealtimeProbe.h"
#include "WavFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Timeline : juce::AudioPlayHead
{
    int64_t samples = 0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setTimeInSamples(samples);
        return info;
    }
};

/** Deterministic full-band material: a different noise on each channel. */
float noiseAt(int channel, int frame)
{
    uint32_t x = static_cast<uint32_t>(frame) * 2654435761u + static_cast<uint32_t>(channel) * 40503u + 1u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<float>(static_cast<int32_t>(x)) / 4294967296.0f; // within +-0.5
}

enum class Source
{
    takeSync,
    preview
};

/** The call sizes a host makes: 1.5 s of announced blocks, then longer and longer calls,
    then announced blocks again. */
std::vector<int> largerThanAnnounced(double rate)
{
    std::vector<int> sizes(static_cast<size_t>(1.5 * rate / 512), 512);
    for (const int n : { 1024, 4096, 8192, 32768, 40000, 65536 })
        sizes.push_back(n);
    sizes.insert(sizes.end(), 8, 512);
    return sizes;
}

/** A processor prepared for 512-frame blocks at the host's rate, playing a noise take (take
    sync from host frame 0, or its preview from the take's start). */
struct Rig
{
    const double rate;
    const Source source;
    juce::TemporaryFile wav { ".wav" };
    Timeline timeline;
    std::unique_ptr<QuorvinPluginAudioProcessor> p = std::make_unique<QuorvinPluginAudioProcessor>();

    Rig(double hostRate, uint32_t takeRate, Source what, bool offline) : rate(hostRate), source(what)
    {
        const auto bytes = float32WavBytes(2, takeRate, takeRate * 6, noiseAt);
        wav.getFile().replaceWithData(bytes.data(), bytes.size());
        Take take;
        take.takeId = "long-blocks";
        take.audioFile = wav.getFile();
        take.anchors = { { 0, 0.0, hostRate, 0, true } };
        p->setPlayHead(&timeline);
        p->setNonRealtime(offline);
        p->setRateAndBufferSizeDetails(hostRate, 512);
        p->prepareToPlay(hostRate, 512);
        p->takeSync.enabled.store(source == Source::takeSync);
        p->loadTake(take);
        if (source == Source::preview)
        {
            p->transport.start();
            p->previewPlaying.store(true);
        }
    }

    ~Rig() { p->setPlayHead(nullptr); }

    /** The timeline from frame 0 in calls of the given sizes, channels 0 and 1 interleaved;
        in real time each call is followed by the time it lasts. */
    std::vector<float> render(const std::vector<int>& sizes, bool paced)
    {
        std::vector<float> out;
        juce::MidiBuffer midi;
        auto due = std::chrono::steady_clock::now();
        int64_t at = 0;
        for (const int n : sizes)
        {
            juce::AudioBuffer<float> buffer(2, n);
            buffer.clear();
            timeline.samples = at;
            p->processBlock(buffer, midi);
            for (int i = 0; i < n; ++i)
            {
                out.push_back(buffer.getSample(0, i));
                out.push_back(buffer.getSample(1, i));
            }
            at += n;
            if (paced)
                std::this_thread::sleep_until(due += std::chrono::nanoseconds(static_cast<int64_t>(1.0e9 * n / rate)));
        }
        return out;
    }

    /** Waits until the take plays at the start of the timeline (the take is opened and its
        first blocks read on the sources' own threads). */
    bool waitUntilPlaying()
    {
        for (int i = 0; i < 400; ++i)
        {
            if (source == Source::takeSync)
            {
                juce::AudioBuffer<float> probe(2, 512);
                probe.clear();
                juce::MidiBuffer midi;
                timeline.samples = 0;
                p->processBlock(probe, midi);
                if (probe.getMagnitude(0, 512) > 0.0f)
                    return true;
            }
            else if (p->transport.isPlaying() && p->transport.getLengthInSeconds() > 0.0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
};

/** The same timeline in announced blocks, cut to the frames of the given calls. */
std::vector<int> announcedBlocksFor(const std::vector<int>& sizes, int64_t& total)
{
    total = 0;
    for (const int n : sizes)
        total += n;
    return std::vector<int>(static_cast<size_t>((total + 511) / 512), 512);
}

std::vector<float> firstFrames(std::vector<float> render, int64_t frames)
{
    render.resize(static_cast<size_t>(2 * frames));
    return render;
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

/** Frames of exact silence on channel 0 in an interleaved render. */
size_t silentFrames(const std::vector<float>& out)
{
    size_t silent = 0;
    for (size_t i = 0; i < out.size(); i += 2)
        silent += out[i] == 0.0f ? 1 : 0;
    return silent;
}

struct LongBlockCase
{
    double hostRate;
    uint32_t takeRate;
    Source source;
};

const LongBlockCase longBlockCases[] = { { 48000.0, 44100, Source::takeSync }, { 96000.0, 48000, Source::takeSync },
                       { 48000.0, 44100, Source::preview }, { 96000.0, 48000, Source::preview } };

const char* nameOf(Source s)
{
    return s == Source::takeSync ? "take sync" : "preview";
}
} // namespace

TEST(LongBlocks, OfflineCallsLargerThanAnnouncedEqualTheAnnouncedBlocksSampleForSample)
{
    for (const auto& c : longBlockCases)
    {
        SCOPED_TRACE(testing::Message() << nameOf(c.source) << ", " << c.takeRate << " Hz take at " << c.hostRate << " Hz");
        const auto sizes = largerThanAnnounced(c.hostRate);
        int64_t total = 0;
        const auto announcedBlocks = announcedBlocksFor(sizes, total);
        std::vector<std::vector<float>> renders;
        for (const bool announced : { true, false })
        {
            // Offline, the first block waits for the take to be opened and every block for
            // its reads.
            Rig rig(c.hostRate, c.takeRate, c.source, true);
            renders.push_back(firstFrames(rig.render(announced ? announcedBlocks : sizes, false), total));
            EXPECT_FALSE(rig.p->blockTooLarge.load());
        }
        EXPECT_EQ(silentFrames(renders[0]), 0u) << "the announced render has a gap";
        EXPECT_EQ(differences(renders[1], renders[0]), "");
    }
}

TEST(LongBlocks, RealTimeCallsLargerThanAnnouncedPlayEveryFrameOfTheTimeline)
{
    for (const auto& c : longBlockCases)
    {
        SCOPED_TRACE(testing::Message() << nameOf(c.source) << ", " << c.takeRate << " Hz take at " << c.hostRate << " Hz");
        const auto sizes = largerThanAnnounced(c.hostRate);
        int64_t total = 0;
        const auto announcedBlocks = announcedBlocksFor(sizes, total);
        const auto reference = firstFrames(Rig(c.hostRate, c.takeRate, c.source, true).render(announcedBlocks, false), total);
        // In real time nothing waits for a read: a run the machine held up (a block read
        // too late) plays silence there, never anything else, and is taken again.
        std::vector<float> realtime;
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            Rig rig(c.hostRate, c.takeRate, c.source, false);
            ASSERT_TRUE(rig.waitUntilPlaying());
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the read-ahead fills its window
            realtime = rig.render(sizes, true);
            ASSERT_EQ(realtime.size(), reference.size());
            for (size_t i = 0; i < realtime.size(); ++i)
            {
                if (realtime[i] != 0.0f)
                {
                    ASSERT_EQ(realtime[i], reference[i]) << "frame " << i / 2;
                }
            }
            if (silentFrames(realtime) == 0)
                break;
        }
        EXPECT_EQ(silentFrames(realtime), 0u);
    }
}

TEST(LongBlocks, ACallOfAnySizeNeitherAllocatesNorLocks)
{
    Rig rig(48000.0, 44100, Source::takeSync, false);
    ASSERT_TRUE(rig.waitUntilPlaying());
    rig.p->liveMic.monitor.store(true);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, 100000);
    qvtest::rtprobe::arm();
    for (const int n : { 512, 40000, 65536, 100000, 3 })
    {
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, 0, n);
        rig.p->processBlock(view, midi);
    }
    const auto counts = qvtest::rtprobe::disarm();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.frees, 0u);
    EXPECT_EQ(counts.locks, 0u);
}
