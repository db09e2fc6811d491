// The preview transport in the processor's audio callback: a read-ahead thread held in a
// read leaves the callback running in silence; samples that are not finite never reach
// the output; the end of the take stops the transport and clears the Takes page's Play.

#include "core/PluginProcessor.h"
#include "HostileSamples.h"
#include "MessagePump.h"
#include "StandInReader.h"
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
