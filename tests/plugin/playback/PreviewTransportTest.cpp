// The preview transport in the processor's audio callback: a read-ahead thread held in a
// read leaves the callback running in silence; samples that are not finite never reach
// the output; the end of the take stops the transport and clears the Takes page's Play.

#include "processor/PluginProcessor.h"
#include "HostileSamples.h"
#include "MessagePump.h"
#include "StandInReader.h"
#include "ConvertedToneCheck.h"
#include "ToneAnalysis.h"
#include "WavFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace
{
std::unique_ptr<QuorvinPluginAudioProcessor> preparedProcessor(int block)
{
    auto p = std::make_unique<QuorvinPluginAudioProcessor>();
    p->prepareToPlay(48000.0, block);
    return p;
}

void play(QuorvinPluginAudioProcessor& p)
{
    p.transport.start();
    p.previewPlaying.store(true);
}

/** Processes a block of silence and returns it. */
juce::AudioBuffer<float> processSilence(QuorvinPluginAudioProcessor& p, int frames)
{
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, frames);
    buffer.clear();
    p.processBlock(buffer, midi);
    return buffer;
}

bool allFinite(const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite(buffer.getSample(c, i)))
                return false;
    return true;
}

/** A 32-bit float stereo WAV at 48 kHz whose frame k holds samples[k % size] on both
    channels, every value stored as given. */
juce::File writeFloatWav(const juce::File& file, const std::vector<float>& samples, int frames)
{
    const auto bytes = float32WavBytes(2, 48000, static_cast<uint32_t>(frames),
                                       [&samples](int, int k) { return samples[static_cast<size_t>(k) % samples.size()]; });
    file.replaceWithData(bytes.data(), bytes.size());
    return file;
}

Take previewTakeOf(const juce::File& file)
{
    Take take;
    take.takeId = "preview";
    take.audioFile = file;
    return take;
}
} // namespace

TEST(PreviewTransport, HeldReaderLeavesTheCallbackRunningInSilence)
{
    juce::WaitableEvent gate(true);
    auto p = preparedProcessor(512);
    auto reader = std::make_shared<StandInReader>(48000.0, 2, 48000 * 600, 0.5f);
    reader->beforeRead = [&gate] { gate.wait(-1); };
    // The gate opens before the processor goes, also when an assertion ends the test early.
    const struct Opener
    {
        juce::WaitableEvent& event;
        ~Opener() { event.signal(); }
    } opener { gate };
    p->transport.setSource(reader);
    play(*p);
    ASSERT_TRUE(qvtest::pumpUntil([&] { return reader->readsStarted.load() >= 1; }));

    // The read-ahead thread is inside its first read: every block returns, silent, and
    // the Takes page's position, length and play state answer meanwhile.
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(processSilence(*p, 512).getMagnitude(0, 512), 0.0f) << i;
    EXPECT_EQ(reader->readsFinished.load(), 0);
    EXPECT_TRUE(p->transport.isPlaying());
    EXPECT_NEAR(p->transport.getLengthInSeconds(), 600.0, 1e-9);
    EXPECT_GT(p->transport.getCurrentPosition(), 2.0); // 200 blocks of 512 frames went by
    p->transport.setPosition(0.0);
    EXPECT_EQ(p->transport.getCurrentPosition(), 0.0);

    // Released, the reader fills the slots and the preview is heard.
    gate.signal();
    bool heard = false;
    for (int i = 0; i < 2000 && ! heard; ++i)
    {
        heard = processSilence(*p, 512).getSample(0, 511) > 0.49f;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(heard);
}

TEST(PreviewTransport, SamplesThatAreNotFinitePlayAsSilence)
{
    using qvtest::hostileSample; // NaN, +inf, -inf, the largest float
    juce::TemporaryFile wav(".wav");
    writeFloatWav(wav.getFile(), { 0.25f, hostileSample(0), hostileSample(1), hostileSample(2), 0.25f, hostileSample(3), 0.25f, -0.25f },
                  48000);

    struct Case
    {
        const char* what;
        double hostRate;
    };
    // At the take's own rate frames are copied; at another rate they are interpolated.
    for (const auto& c : { Case { "same rate", 48000.0 }, Case { "converted rate", 44100.0 } })
    {
        SCOPED_TRACE(c.what);
        auto p = std::make_unique<QuorvinPluginAudioProcessor>();
        p->prepareToPlay(c.hostRate, 512);
        p->loadTake(previewTakeOf(wav.getFile()));
        ASSERT_FALSE(p->loadedTake.loadFailed);
        ASSERT_NE(p->readerSource, nullptr);
        // From the first frame until the read-ahead is heard, then on to the end of the take.
        bool finite = true;
        EXPECT_TRUE(qvtest::pumpUntil([&] {
            p->transport.setPosition(0.0);
            play(*p);
            const auto out = processSilence(*p, 512);
            finite = finite && allFinite(out);
            return out.getMagnitude(0, 512) >= 0.25f;
        }));
        for (int i = 0; i < 1000 && p->transport.isPlaying(); ++i)
            finite = finite && allFinite(processSilence(*p, 512));
        EXPECT_FALSE(p->transport.isPlaying());
        EXPECT_TRUE(finite);
    }
}

TEST(PreviewTransport, EndOfTakeStopsAndClearsPlay)
{
    juce::TemporaryFile wav(".wav");
    // 4000 frames: the whole take is read in one block of the read-ahead.
    writeFloatWav(wav.getFile(), { 0.5f }, 4000);
    auto p = preparedProcessor(400);
    p->loadTake(previewTakeOf(wav.getFile()));
    ASSERT_NEAR(p->transport.getLengthInSeconds(), 4000.0 / 48000.0, 1e-9);
    ASSERT_TRUE(qvtest::pumpUntil([&] {
        p->transport.setPosition(0.0);
        play(*p);
        return processSilence(*p, 400).getSample(0, 0) > 0.49f;
    }));

    // Nine more blocks of 400 frames play the rest; the last one ends the take.
    for (int i = 0; i < 9; ++i)
        EXPECT_GT(processSilence(*p, 400).getSample(0, 399), 0.49f) << i;
    EXPECT_FALSE(p->transport.isPlaying());
    EXPECT_GE(p->transport.getCurrentPosition(), p->transport.getLengthInSeconds());
    EXPECT_TRUE(p->previewPlaying.load());
    EXPECT_TRUE(qvtest::pumpUntil([&] { return ! p->previewPlaying.load(); }));
    // The block after the end is the faded one, with nothing left in the take to fade.
    EXPECT_EQ(processSilence(*p, 400).getMagnitude(0, 400), 0.0f);
    EXPECT_EQ(processSilence(*p, 400).getMagnitude(0, 400), 0.0f);
}

namespace
{
/** Renders the preview from its first frame in blocks of `block`, as fast as it goes, until
    `frames` frames are out; channel 0. */
std::vector<float> renderPreview(QuorvinPluginAudioProcessor& p, int block, int frames)
{
    p.transport.setPosition(0.0);
    play(p);
    std::vector<float> out;
    while (static_cast<int>(out.size()) < frames)
    {
        const auto b = processSilence(p, block);
        out.insert(out.end(), b.getReadPointer(0), b.getReadPointer(0) + block);
    }
    out.resize(static_cast<size_t>(frames));
    return out;
}
} // namespace

TEST(PreviewTransport, OfflineRenderWaitsForASlowReaderAndHoldsEveryFrame)
{
    // Every read takes 20 ms, far longer than a block rendered offline; real time would
    // play silence until the read-ahead caught up. Offline, every frame is there, copied
    // at the take's rate and converted at another.
    for (const double hostRate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE(hostRate);
        auto p = std::make_unique<QuorvinPluginAudioProcessor>();
        p->setNonRealtime(true);
        p->prepareToPlay(hostRate, 4096);
        auto reader = std::make_shared<StandInReader>(48000.0, 2, 48000 * 2, 0.25f);
        reader->beforeRead = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
        p->transport.setSource(reader);
        const auto frames = static_cast<int>(1.9 * hostRate);
        const auto out = renderPreview(*p, 4096, frames);
        int off = 0;
        for (int i = 64; i < frames; ++i)
            if (std::abs(out[static_cast<size_t>(i)] - 0.25f) > (hostRate == 48000.0 ? 0.0f : 1.0e-4f))
                ++off;
        EXPECT_EQ(off, 0);
        if (hostRate == 48000.0)
        {
            EXPECT_EQ(out[0], 0.25f);
        }

        // Back in real time the callback never waits: a seek to frames not read yet plays
        // silence at once (the next read takes 20 ms) and the preview goes on.
        p->setNonRealtime(false);
        p->transport.setPosition(0.2);
        EXPECT_EQ(processSilence(*p, 64).getMagnitude(0, 64), 0.0f);
        EXPECT_TRUE(p->transport.isPlaying());
    }
}

TEST(PreviewTransport, TonesKeepTheirLevelWithoutImagesAtAnotherRateAndFramesAtTheTakesOwn)
{
    struct Case
    {
        int takeRate;
        double hostRate;
    };
    for (const Case c : { Case { 48000, 44100.0 }, Case { 44100, 48000.0 }, Case { 48000, 48000.0 } })
    {
        SCOPED_TRACE(juce::String(c.takeRate) + " Hz take, " + juce::String(c.hostRate) + " Hz host");
        double level1k = 0.0;
        for (const double hz : { 1000.0, 10000.0, 18000.0, 20000.0 })
        {
            SCOPED_TRACE(hz);
            juce::TemporaryFile wav(".wav");
            auto tone = [&](int, int k) { return static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * k / c.takeRate)); };
            const auto bytes = float32WavBytes(2, static_cast<uint32_t>(c.takeRate), 96000, tone);
            wav.getFile().replaceWithData(bytes.data(), bytes.size());
            auto p = std::make_unique<QuorvinPluginAudioProcessor>();
            p->setNonRealtime(true);
            p->prepareToPlay(c.hostRate, 512);
            p->loadTake(previewTakeOf(wav.getFile()));
            ASSERT_NE(p->readerSource, nullptr);
            const auto out = renderPreview(*p, 512, 70000);
            if (c.hostRate == c.takeRate)
            {
                for (int k = 0; k < 70000; ++k)
                    ASSERT_EQ(out[static_cast<size_t>(k)], tone(0, k)) << "frame " << k;
                continue;
            }
            const auto f = qvtest::analyseTone(out.data() + 2048, out.size() - 2048, hz, c.hostRate);
            std::printf("    preview %d -> %.0f Hz, %5.0f Hz: level %+.4f dBFS, largest image %.1f dB at %.0f Hz, THD+N %.1f dB\n",
                        c.takeRate, c.hostRate, hz, f.levelDb, f.largestSpurDb, f.spurHz, f.thdnDb);
            qvtest::expectCleanConvertedTone(f, hz, level1k);
        }
    }
}

TEST(PreviewTransport, ASeekPlaysTheTakesOwnFramesFromTheFirst)
{
    // After a seek the converter's history is the take's frames before the position, not
    // silence: the first frame out is already the tone, as a render from the start gives it.
    juce::TemporaryFile wav(".wav");
    auto tone = [](int, int k) { return static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * k / 48000.0)); };
    const auto bytes = float32WavBytes(2, 48000, 96000, tone);
    wav.getFile().replaceWithData(bytes.data(), bytes.size());
    auto p = std::make_unique<QuorvinPluginAudioProcessor>();
    p->setNonRealtime(true);
    p->prepareToPlay(44100.0, 512);
    p->loadTake(previewTakeOf(wav.getFile()));
    // 48000 take frames = 1 s: output frame 0 of the seek sounds at take frame 48000.
    p->transport.setPosition(1.0);
    play(*p);
    const auto out = processSilence(*p, 512);
    double worst = 0.0;
    for (int i = 0; i < 512; ++i)
        worst = std::max(worst, std::abs(out.getSample(0, i) - 0.5 * std::sin(2.0 * M_PI * 1000.0 * (1.0 + i / 44100.0))));
    EXPECT_LT(worst, 1.0e-4);
}

TEST(PreviewTransport, OfflineRenderGivesUpAtOnceOnAReadThatFails)
{
    // A reader whose every read fails: offline, each block is waited for only until the
    // read-ahead reports the failure, and plays silence as in real time.
    struct FailingReader : StandInReader
    {
        FailingReader() : StandInReader(48000.0, 2, 48000 * 60, 0.5f) {}
        bool readSamples(int* const*, int, int, juce::int64, int) override
        {
            readsStarted.fetch_add(1);
            return false;
        }
    };
    auto p = std::make_unique<QuorvinPluginAudioProcessor>();
    p->setNonRealtime(true);
    p->prepareToPlay(44100.0, 4096);
    auto reader = std::make_shared<FailingReader>();
    p->transport.setSource(reader);
    const auto out = renderPreview(*p, 4096, 20 * 4096);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    EXPECT_GE(reader->readsStarted.load(), 1);
    EXPECT_TRUE(p->transport.isPlaying());
}
