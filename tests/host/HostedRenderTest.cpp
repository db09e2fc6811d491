// The built Quorvin.vst3 in our VST3 host playing a synced take as a DAW plays it: an
// offline render (the host's offline process mode, as fast as it goes, the take evicted
// from the page cache and the machine kept busy) equal frame by frame to the real-time
// render of the same timeline; a take anchored at a block boundary and inside a block
// complete from its anchored frame, also after the host relocates ahead of it; and tones
// and a sweep through the rate conversion measured against their limits.

#include "ConvertedToneCheck.h"
#include "NoDisplay.h"
#include "PluginHost.h"
#include "TimelinePlugin.h"
#include "TestRun.h"
#include "ToneAnalysis.h"
#include "WavFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <numbers>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace qvtest;

namespace
{
juce::File recordings;

/** Stores a take as the engine leaves it: a 32-bit float stereo WAV and its sidecar, whose
    one anchor puts take frame 0 at host frame anchorFrame of a host running at hostRate. */
juce::File storeTake(const juce::String& id, uint32_t rate, uint32_t frames, int64_t anchorFrame, double hostRate,
                     const std::function<float(int, int)>& sampleAt)
{
    const auto bytes = float32WavBytes(2, rate, frames, sampleAt);
    const auto wav = recordings.getChildFile("2026-01-01_" + id + ".wav");
    wav.replaceWithData(bytes.data(), bytes.size());
    const juce::String sidecar = "{\"takeId\": \"" + id + "\", \"title\": \"" + id + "\", \"sampleRate\": " + juce::String(rate)
                                 + ", \"bitDepth\": 32, \"channels\": 2, \"sizeBytes\": " + juce::String(bytes.size())
                                 + ", \"durationMs\": " + juce::String(static_cast<int64_t>(frames) * 1000 / rate)
                                 + ", \"createdAt\": \"2026-01-01T10:00:00Z\", \"musicTiming\": {\"alignment\": \"measured\","
                                 + " \"partStartSample\": 0, \"anchors\": [[0, " + juce::String(anchorFrame) + ", "
                                 + juce::String(hostRate, 1) + ", 0, 0, true, 0]]}}";
    recordings.getChildFile("2026-01-01_" + id + ".json").replaceWithText(sidecar);
    return wav;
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

/** One instance of the bundle with take sync on and the given take restored. */
struct Hosted : TimelinePlugin
{
    double rate;
    int block;

    Hosted(double hostRate, int blockSize, const juce::String& takeId)
        : TimelinePlugin(QV_PLUGIN_BUNDLE, hostRate, blockSize,
                         "<QUORVIN_SETTINGS takeSyncPlayback=\"1\" autoLoad=\"0\" lastTakeId=\"" + takeId + "\"/>", true),
          rate(hostRate), block(blockSize)
    {
    }

    /** Channels 0 and 1 of frames [from, from + frames) of the timeline, interleaved;
        offline as fast as it goes, or in real time paced by the clock. */
    std::vector<float> render(int64_t from, int64_t frames, bool offline)
    {
        plugin->setNonRealtime(offline);
        std::vector<float> out;
        out.reserve(static_cast<size_t>(2 * frames));
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1.0e9 * block / rate));
        auto due = std::chrono::steady_clock::now();
        for (int64_t at = from; at < from + frames; at += block)
        {
            buffer.clear();
            timeline.samples = at;
            plugin->processBlock(buffer, midi);
            for (int i = 0; i < block && at + i < from + frames; ++i)
            {
                out.push_back(buffer.getSample(0, i));
                out.push_back(buffer.getSample(1, i));
            }
            if (! offline)
                std::this_thread::sleep_until(due += period);
        }
        return out;
    }

    /** Waits until the take plays (the library lists it once stable, then it loads). */
    bool waitForTake(int64_t insideTake)
    {
        for (int i = 0; i < 400; ++i)
        {
            const auto probe = render(insideTake, block, true);
            for (float v : probe)
                if (v != 0.0f)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the take never played";
        return false;
    }
};

/** Frames in the longest run of exact silence on channel 0 within [from, to) of an interleaved render. */
int64_t longestSilence(const std::vector<float>& out, int64_t from, int64_t to)
{
    int64_t longest = 0, run = 0;
    for (int64_t i = std::max<int64_t>(from, 0); i < to && 2 * i < static_cast<int64_t>(out.size()); ++i)
    {
        run = out[static_cast<size_t>(2 * i)] == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

/** Where two interleaved stereo renders differ in any bit: empty when they do not. */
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

/** Drops the file's pages from the page cache: the next reads go to the disk. */
void evict(const juce::File& file)
{
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY);
    if (fd >= 0)
    {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

/** Keeps two cores busy for as long as it lives (the machine is shared). */
struct Load
{
    std::atomic<bool> stop { false };
    std::vector<std::thread> threads;
    Load()
    {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] {
                volatile double x = 1.0;
                while (! stop.load(std::memory_order_relaxed))
                    x = x * 1.0000001 + 1.0e-9;
            });
    }
    ~Load()
    {
        stop.store(true);
        for (auto& t : threads)
            t.join();
    }
};
} // namespace

TEST(HostedRender, OfflineRenderEqualsTheRealTimeOneFrameByFrame)
{
    // A 48 kHz take of 1.5 s whose first frame sounds at host time 0.25 s; the timeline
    // runs from 0.1 s to 0.2 s past its end.
    struct Case
    {
        double rate;
        int block;
    };
    const Case cases[] = { { 44100.0, 64 }, { 44100.0, 512 }, { 44100.0, 4096 }, { 48000.0, 64 }, { 48000.0, 512 },
                           { 48000.0, 4096 }, { 96000.0, 64 }, { 96000.0, 512 }, { 96000.0, 4096 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.rate) + " Hz, blocks of " + juce::String(c.block));
        const juce::String id = "render-" + juce::String(static_cast<int>(c.rate)) + "-" + juce::String(c.block);
        const auto anchor = static_cast<int64_t>(0.25 * c.rate);
        const auto wav = storeTake(id, 48000, 72000, anchor, c.rate, noiseAt);
        Hosted h(c.rate, c.block, id);
        ASSERT_NE(h.plugin, nullptr);
        ASSERT_TRUE(h.waitForTake(anchor + static_cast<int64_t>(0.5 * c.rate)));

        const auto from = static_cast<int64_t>(0.1 * c.rate);
        const auto frames = static_cast<int64_t>(1.75 * c.rate);
        const auto takeEnd = anchor + static_cast<int64_t>(1.5 * c.rate) - from;
        // The real-time reference: a run the machine held up (a block read too late) is
        // not what is compared; the render is taken again.
        std::vector<float> realtime;
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            realtime = h.render(from, frames, false);
            if (longestSilence(realtime, anchor - from, takeEnd - 2) < 16)
                break;
        }
        ASSERT_LT(longestSilence(realtime, anchor - from, takeEnd - 2), 16) << "the real-time render kept a gap";

        std::vector<float> offline;
        {
            evict(wav);
            const Load busy;
            offline = h.render(from, frames, true);
        }
        EXPECT_LT(longestSilence(offline, anchor - from, takeEnd - 2), 16) << "the offline render has a gap";
        EXPECT_EQ(differences(offline, realtime), "");

        // Switching back and forth between the modes mid-timeline: every offline part is
        // the reference exactly; a real-time part right after one may find a block not read
        // yet (real time never waits), and then plays silence there, never anything else.
        for (int64_t at = from, k = 0; at < from + frames; at += 8 * c.block, ++k)
        {
            const bool offlinePart = k % 2 == 0;
            const auto part = h.render(at, std::min<int64_t>(8 * c.block, from + frames - at), offlinePart);
            const auto begin = realtime.begin() + 2 * (at - from);
            const std::vector<float> expected(begin, begin + static_cast<std::ptrdiff_t>(part.size()));
            if (offlinePart)
            {
                EXPECT_EQ(differences(part, expected), "") << "the offline part at host frame " << at;
                continue;
            }
            for (size_t i = 0; i < part.size(); ++i)
            {
                if (part[i] != 0.0f)
                {
                    ASSERT_EQ(part[i], expected[i]) << "the real-time part at host frame " << at << ", frame " << i / 2;
                }
            }
        }
    }
}

TEST(HostedRender, SyncedTakeStartsOnItsAnchoredFrameInsideABlock)
{
    // A 48 kHz cosine whose frame 0 is its peak, anchored at a block boundary and inside
    // a block, played in real time from well before it; then the host relocates ahead of
    // the take and plays through its start again.
    constexpr double tone = 1000.0;
    auto cosine = [](int, int k) { return static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * tone * k / 48000.0)); };
    for (const double rate : { 44100.0, 48000.0 })
        for (const int64_t anchor : { int64_t { 12 * 512 }, int64_t { 12 * 512 + 137 } })
        {
            SCOPED_TRACE(juce::String(rate) + " Hz, anchor at host frame " + juce::String(anchor));
            const juce::String id = "anchor-" + juce::String(static_cast<int>(rate)) + "-" + juce::String(anchor);
            storeTake(id, 48000, 48000, anchor, rate, cosine);
            Hosted h(rate, 512, id);
            ASSERT_NE(h.plugin, nullptr);
            ASSERT_TRUE(h.waitForTake(anchor + 20000));

            for (const int64_t from : { int64_t { 0 }, int64_t { 2 * 512 + 100 } })
            {
                SCOPED_TRACE("played from host frame " + juce::String(from));
                const auto out = h.render(from, anchor - from + 16384, false);
                auto at = [&](int64_t hostFrame) { return out[static_cast<size_t>(2 * (hostFrame - from))]; };
                // Nothing before the anchored frame; the take's first frame on it.
                for (int64_t f = from; f < anchor; ++f)
                    ASSERT_EQ(at(f), 0.0f) << "host frame " << f;
                if (rate == 48000.0)
                {
                    // At the take's own rate, its frames exactly.
                    for (int64_t k = 0; k < 16384; ++k)
                        ASSERT_EQ(at(anchor + k), cosine(0, static_cast<int>(k))) << "take frame " << k;
                    continue;
                }
                // Band-limited, an onset this abrupt starts at about half its height.
                EXPECT_GT(std::abs(at(anchor)), 0.1f);
                EXPECT_EQ(longestSilence(out, anchor - from, anchor - from + 16384), 0);
                // Past the filter's reach of the start, the cosine at the host's rate, and
                // take frame 0 on the anchored frame within a hundredth of a sample.
                const int64_t settled = anchor + 64;
                double worst = 0.0;
                std::vector<float> left;
                for (int64_t f = settled; f < anchor + 16384; ++f)
                {
                    const double ideal = 0.5 * std::cos(2.0 * std::numbers::pi * tone * static_cast<double>(f - anchor) / rate);
                    worst = std::max(worst, std::abs(at(f) - ideal));
                    left.push_back(at(f));
                }
                EXPECT_LT(worst, 1.0e-6);
                const auto fit = fitTone(left.data(), left.size(), tone, rate);
                const double expected = 2.0 * std::numbers::pi * tone * static_cast<double>(settled - anchor) / rate;
                const double offset = std::remainder(fit.phase - expected, 2.0 * std::numbers::pi) / (2.0 * std::numbers::pi * tone) * rate;
                std::printf("    %.0f Hz, anchor at host frame %lld: take frame 0 sounds %+.5f host frames from it; largest error "
                            "past its first 64 frames %.2e\n",
                            rate, static_cast<long long>(anchor), offset, worst);
                EXPECT_LT(std::abs(offset), 0.01) << "take frame 0 sounds " << offset << " host frames after its anchor";
            }
        }
}

TEST(HostedRender, TonesAndASweepThroughTheRateConversion)
{
    struct Case
    {
        uint32_t takeRate;
        double hostRate;
    };
    for (const Case c : { Case { 48000, 44100.0 }, Case { 44100, 48000.0 } })
    {
        SCOPED_TRACE(juce::String(c.takeRate) + " Hz take, " + juce::String(c.hostRate) + " Hz host");
        const int64_t anchor = 4096;
        auto renderOf = [&](const juce::String& id, uint32_t frames, const std::function<float(int, int)>& signal) {
            storeTake(id, c.takeRate, frames, anchor, c.hostRate, signal);
            Hosted h(c.hostRate, 512, id);
            EXPECT_NE(h.plugin, nullptr);
            if (h.plugin == nullptr || ! h.waitForTake(anchor + 1000))
                return std::vector<float> {};
            const auto out = h.render(anchor, static_cast<int64_t>(frames * c.hostRate / c.takeRate) - 1024, true);
            std::vector<float> left;
            for (size_t i = 0; i < out.size(); i += 2)
                left.push_back(out[i]);
            return left;
        };

        double level1k = 0.0;
        for (const double hz : { 1000.0, 10000.0, 18000.0, 20000.0 })
        {
            SCOPED_TRACE(juce::String(hz) + " Hz at -6 dBFS");
            const auto take = [&](int, int k) { return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * k / c.takeRate)); };
            const auto left = renderOf("tone-" + juce::String(c.takeRate) + "-" + juce::String(static_cast<int>(hz)), 96000, take);
            ASSERT_GT(left.size(), 70000u);
            // Past the start's transient.
            const auto f = analyseTone(left.data() + 2048, left.size() - 2048, hz, c.hostRate);
            std::printf("    take sync %u -> %.0f Hz, %5.0f Hz: level %+.4f dBFS, largest image %.1f dB at %.0f Hz, THD+N %.1f dB\n",
                        c.takeRate, c.hostRate, hz, f.levelDb, f.largestSpurDb, f.spurHz, f.thdnDb);
            expectCleanConvertedTone(f, hz, level1k);
        }

        const double seconds = 4.0;
        const auto sweep = [&](int, int k) {
            const double t = k / static_cast<double>(c.takeRate);
            return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (20.0 * t + 0.5 * (20000.0 - 20.0) / seconds * t * t)));
        };
        const auto left = renderOf("sweep-" + juce::String(c.takeRate), static_cast<uint32_t>(seconds * c.takeRate), sweep);
        ASSERT_GT(left.size(), 100000u);
        const double spur = largestSweepSpurDb(left.data(), left.size(), c.hostRate, 20.0, 20000.0, seconds, 0.5, 20.0, 20000.0);
        std::printf("    take sync %u -> %.0f Hz, sweep 20 Hz - 20 kHz: largest spur %.1f dB\n", c.takeRate, c.hostRate, spur);
        EXPECT_LE(spur, -90.0);
    }
}

int main(int argc, char** argv)
{
    detachFromDisplays();
    // A home of our own whose recordings folder holds the tests' takes.
    const auto home = juce::File::createTempFile("render-home");
    recordings = home.getChildFile("Music/Quorvin/Recordings");
    recordings.createDirectory();
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    const int result = qvtest::runTests();
    home.deleteRecursively();
    return result;
}
