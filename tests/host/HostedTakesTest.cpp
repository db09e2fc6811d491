// Run by the black-box driver inside its sandbox, after it uploaded takes through the
// real engine into HOME's recordings folder: Quorvin.vst3 in our host, playing the
// loaded take in time with a running host timeline. Every take holds a constant level
// of its own, so the output tells which take is loaded. QV_HOSTED_TAKES names the
// driver's JSON file: the takes newest first with their levels, and one more stored
// take whose files wait outside the folder.

#include "NoDisplay.h"
#include "TestRun.h"
#include "PluginHost.h"
#include "TimelinePlugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace qvtest;

namespace
{
juce::var plan()
{
    const char* path = std::getenv("QV_HOSTED_TAKES");
    return path == nullptr ? juce::var() : juce::JSON::parse(juce::File(path));
}

/** One instance playing along a timeline that runs no faster than real time, as a host's
    audio device runs it. */
struct Session : TimelinePlugin
{
    int64_t firstMatchAt = -1;  // timeline position of the first block of the last plays()
    static constexpr int block = 512;
    std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now();

    explicit Session(const juce::String& state)
        : TimelinePlugin(QV_PLUGIN_BUNDLE, 48000.0, block, "<?xml version=\"1.0\" encoding=\"UTF-8\"?> " + state)
    {
    }

    /** The level most frames of the next block carry (0 when silent). */
    float nextBlockLevel()
    {
        juce::AudioBuffer<float> buffer(2, block);
        buffer.clear();
        juce::MidiBuffer midi;
        plugin->processBlock(buffer, midi);
        timeline.samples += block;
        // The next block is due one block's time later; a host that fell behind does not
        // catch up faster than real time either.
        due = std::max(due + std::chrono::nanoseconds(block * 1000000000LL / 48000), std::chrono::steady_clock::now());
        std::this_thread::sleep_until(due);
        return buffer.getSample(0, block / 2);
    }

    /** Plays until `blocks` consecutive blocks carry the level, within the limit. */
    bool plays(double level, int blocks = 20, int limitMs = 20000)
    {
        int run = 0;
        firstMatchAt = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < end)
        {
            const int64_t at = timeline.samples;
            const bool match = std::abs(nextBlockLevel() - level) < 2.0e-4;
            if (match && firstMatchAt < 0)
                firstMatchAt = at;
            run = match ? run + 1 : 0;
            if (run >= blocks)
                return true;
        }
        return false;
    }

    /** Plays the timeline from position `from` up to `until`; returns the position of the
        block after the last one that carried the level, or -1 when none did. A block whose
        prefetch came late is silent in the middle of the take: only the last block heard
        tells where the take ends. */
    int64_t endOf(double level, int64_t from, int64_t until)
    {
        timeline.samples = from;
        int64_t end = -1;
        while (timeline.samples < until)
        {
            const int64_t at = timeline.samples;
            if (std::abs(nextBlockLevel() - level) < 2.0e-4)
                end = at + block;
        }
        return end;
    }

    juce::String lastTakeId() { return currentSettingsText(*plugin).fromFirstOccurrenceOf("lastTakeId=\"", false, false).upToFirstOccurrenceOf("\"", false, false); }
};

double levelOf(const juce::var& take)
{
    return std::round(static_cast<double>(take["level"]) * 32767.0) / 32768.0;
}
} // namespace

TEST(HostedTakes, NewestStoredTakeLoadsByItselfAndPlaysInSync)
{
    const auto p = plan();
    ASSERT_TRUE(p.isObject());
    const auto& newest = p["takes"][0];
    Session s("<QUORVIN_SETTINGS takeSyncPlayback=\"1\"/>");
    ASSERT_NE(s.plugin, nullptr);
    EXPECT_TRUE(s.plays(levelOf(newest)));
    // The sidecar's one valid anchor puts the take's first frame at host time 2 s.
    EXPECT_GE(s.firstMatchAt, 2 * 48000 - Session::block);
    EXPECT_EQ(s.lastTakeId(), newest["takeId"].toString());

    // However late the take was loaded, it plays in sync: its last frame sounds at host
    // time 2 s + its length. Each block is judged by its middle frame, so the first block
    // without the level is the one whose middle frame is the first past the take.
    const int64_t takeEnd = 2 * 48000 + static_cast<int64_t>(static_cast<double>(newest["durationMs"])) * 48;
    const int64_t firstSilent = takeEnd - Session::block / 2;
    EXPECT_EQ(s.endOf(levelOf(newest), firstSilent - 200 * Session::block, firstSilent + 100 * Session::block), firstSilent);
}

TEST(HostedTakes, RestoredTakeWinsThenANewerTakeAndADeletion)
{
    const auto p = plan();
    ASSERT_TRUE(p.isObject());
    const auto& newest = p["takes"][0];
    const auto& second = p["takes"][1];
    const auto& later = p["later"];
    Session s("<QUORVIN_SETTINGS takeSyncPlayback=\"1\" lastTakeId=\"" + second["takeId"].toString() + "\"/>");
    ASSERT_NE(s.plugin, nullptr);
    ASSERT_TRUE(s.plays(levelOf(second)));
    // It stays: the newest take was listed before and is not loaded over the restored one.
    EXPECT_TRUE(s.plays(levelOf(second), 150));
    EXPECT_EQ(s.lastTakeId(), second["takeId"].toString());

    // A take stored while the plug-in runs (WAV file first, sidecar last, as the engine
    // commits) is listed once stable and, being the newest, loads.
    const juce::File folder(p["folder"].toString());
    const juce::File wav(later["wav"].toString());
    const juce::File sidecar(later["sidecar"].toString());
    ASSERT_TRUE(wav.moveFileTo(folder.getChildFile(wav.getFileName())));
    ASSERT_TRUE(sidecar.moveFileTo(folder.getChildFile(sidecar.getFileName())));
    EXPECT_TRUE(s.plays(levelOf(later)));
    EXPECT_EQ(s.lastTakeId(), later["takeId"].toString());

    // Deleting the newest take: the next newest loads.
    ASSERT_TRUE(folder.getChildFile(wav.getFileName()).deleteFile());
    EXPECT_TRUE(s.plays(levelOf(newest)));
    EXPECT_EQ(s.lastTakeId(), newest["takeId"].toString());
}

int main(int argc, char** argv)
{
    detachFromDisplays();
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return qvtest::runTests();
}
