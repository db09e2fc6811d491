// Live Mic through the built bundle, loaded by path as a DAW loads it, from a ring the test
// writes itself in the engine's place (the bundle is a copy without its engine, so no other
// writer ever meets this ring): tones at the host's rate measured against what a studio
// accepts, after the steering has learnt the phone's clock.

#include "LiveMicIPC.h"
#include "PluginHost.h"
#include "TestRingWriter.h"
#include "ConvertedToneCheck.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace qvtest;

namespace
{
/** A copy of the bundle without Contents/Helpers in this world's /tmp: the plug-in finds no
    engine to launch. */
juce::String bundleWithoutEngine()
{
    const juce::File source(QV_PLUGIN_BUNDLE);
    const auto copy = juce::File("/tmp/hosted-live-mic").getChildFile(source.getFileName());
    if (! copy.isDirectory())
    {
        if (! source.copyDirectoryTo(copy))
            return {};
        copy.getChildFile("Contents/Helpers").deleteRecursively();
    }
    return copy.getFullPathName();
}
} // namespace

TEST(HostedLiveMic, TonesFromThePhoneKeepPitchAndLevelWithoutImagesOrDistortion)
{
    const auto bundle = bundleWithoutEngine();
    ASSERT_TRUE(bundle.isNotEmpty());
    struct Case
    {
        double rate;
        double offset; // the phone's clock against the host's
    };
    // The ring's 48 kHz converted down to a 44.1 kHz host, and played at its own rate: a
    // 48 kHz host steers through the same converter.
    for (const Case c : { Case { 44100.0, 0.0005 }, Case { 48000.0, -0.0005 } })
    {
        constexpr int block = 512;
        TestRingWriter writer(LiveMicIPC::file());
        double levelAt1k = 0;
        for (const double hz : { 1000.0, 10000.0, 18000.0, 20000.0 })
        {
            SCOPED_TRACE(testing::Message() << c.rate << " Hz host, offset " << c.offset << ", " << hz << " Hz");
            juce::String error;
            auto plugin = loadPlugin(bundle, c.rate, block, error);
            ASSERT_NE(plugin, nullptr) << error;
            plugin->setPlayConfigDetails(2, 2, c.rate, block);
            plugin->prepareToPlay(c.rate, block);
            setComponentState(*plugin, wrapSettings("<QUORVIN_SETTINGS liveMicMonitor=\"1\" liveMicGainDb=\"0\"/>"));
            writer.start(static_cast<uint64_t>(hz));
            const auto tone = [hz](uint64_t f) {
                return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(f) / 48000.0));
            };
            juce::AudioBuffer<float> buffer(2, block);
            juce::MidiBuffer midi;
            std::vector<float> out;
            // The engine's 20 ms packets, the host's blocks in simulated time: once the plug-in
            // reads, two and a half minutes for the steering to settle, then 65536 frames measured.
            const int settle = static_cast<int>(150.0 * c.rate / block);
            int reading = -1;
            const uint64_t readBefore = writer.ring().framesRead.load();
            for (int i = 0; out.size() < 65536; ++i)
            {
                writer.advance(block / c.rate, c.offset, tone, 960);
                buffer.clear();
                plugin->processBlock(buffer, midi);
                if (reading < 0 && writer.ring().framesRead.load() > readBefore)
                    reading = i;
                ASSERT_TRUE(reading >= 0 || i < 2000000) << "the plug-in never read the ring";
                if (reading >= 0 && i >= reading + settle)
                    for (int k = 0; k < block; ++k)
                        out.push_back(buffer.getSample(0, k));
            }
            out.resize(65536);
            EXPECT_EQ(writer.ring().underrunCount.load(), 0u);
            const double heard = hz * (1.0 + c.offset);
            const auto f = findTone(out, c.rate, heard, 0.2);
            EXPECT_NEAR(1200.0 * std::log2(f.hz / heard), 0.0, 0.1) << "cents";
            EXPECT_LE(largestLineDb(out, c.rate, f.hz, 20.0, c.rate / 2.0), convertedImageBoundDb) << "image or alias";
            if (hz == 1000.0)
            {
                // THD+N with the tone fitted afresh in each 8192-frame stretch, the worst counted.
                double worst = -400.0;
                for (size_t at = 0; at + 8192 <= out.size(); at += 8192)
                    worst = std::max(worst, findTone(std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(at),
                                                                         out.begin() + static_cast<std::ptrdiff_t>(at + 8192)),
                                                      c.rate, f.hz, 0.05)
                                                .residualDb);
                EXPECT_LE(worst, -90.0) << "THD+N";
                levelAt1k = f.amplitude;
                EXPECT_NEAR(levelAt1k, 0.5, 0.001);
            }
            else
                EXPECT_NEAR(dB(f.amplitude / levelAt1k), 0.0, 0.1) << "level against 1 kHz";
            plugin->releaseResources();
        }
        writer.stop();
    }
}
