// Which take the processor loads: the newest one as the library first lists it, a take
// id restored from the host state, user choices kept until a newer take arrives, and
// the deletion of listed and loaded takes. The library scans a real folder.

#include "processor/PluginProcessor.h"
#include "MessagePump.h"
#include "StateText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{
juce::String loadedId(QuorvinPluginAudioProcessor& p)
{
    const juce::ScopedLock lock(p.stateLock);
    return p.loadedTake.takeId;
}

/** A take "<date>_<id>" in the folder whose WAV file is a short valid WAV. */
void addTake(const juce::File& folder, const juce::String& name)
{
    const auto wav = folder.getChildFile(name + ".wav");
    juce::WavAudioFormat format;
    auto* stream = wav.createOutputStream().release();
    std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(stream, 48000.0, 1, 16, {}, 0));
    juce::AudioBuffer<float> data(1, 480);
    data.clear();
    writer->writeFromAudioSampleBuffer(data, 0, 480);
    writer.reset();
    folder.getChildFile(name + ".json").replaceWithText("{\"takeId\": \"" + name.fromFirstOccurrenceOf("_", false, false)
                                                        + "\", \"sampleRate\": 48000}");
}

struct LoadingFixture
{
    juce::File folder = juce::File::createTempFile("loading");
    std::unique_ptr<QuorvinPluginAudioProcessor> p;

    explicit LoadingFixture(const juce::StringArray& names, bool autoLoad = true)
    {
        folder.createDirectory();
        for (const auto& name : names)
            add(name);
        p = std::make_unique<QuorvinPluginAudioProcessor>();
        p->autoLoad.store(autoLoad);
    }

    ~LoadingFixture()
    {
        p.reset();
        qvtest::pumpMessages();
        folder.deleteRecursively();
    }

    void add(const juce::String& name) { addTake(folder, name); }

    void watch() { p->takeLibrary.setDirectory(folder); }

    bool listed(size_t count)
    {
        return qvtest::pumpUntil([&] { return p->takeLibrary.getTakes().size() == count && p->takeLibrary.hasScannedOnce(); });
    }

    bool loads(const juce::String& id)
    {
        return qvtest::pumpUntil([&] { return loadedId(*p) == id; });
    }
};
} // namespace

TEST(TakeLoading, NewestTakeIsLoadedAsSoonAsListed)
{
    LoadingFixture f({ "2024-01-01_a", "2024-01-03_c", "2024-01-02_b" });
    f.watch();
    ASSERT_TRUE(f.loads("c"));
    EXPECT_NE(f.p->readerSource, nullptr);
    EXPECT_FALSE(f.p->loadedTake.loadFailed);
    EXPECT_TRUE(qvtest::pumpUntil([&] { return f.p->takeSync.current.load() != nullptr; }));
}

TEST(TakeLoading, WithoutAutoLoadNothingLoads)
{
    LoadingFixture f({ "2024-01-01_a", "2024-01-02_b" }, false);
    f.watch();
    ASSERT_TRUE(f.listed(2));
    qvtest::pumpMessages();
    EXPECT_TRUE(loadedId(*f.p).isEmpty());
}

TEST(TakeLoading, RestoredTakeWinsThenNewerTakesAutoLoad)
{
    LoadingFixture f({ "2024-01-01_a", "2024-01-02_b", "2024-01-03_c" });
    qvtest::restoreText(*f.p, "<QUORVIN_SETTINGS lastTakeId=\"b\"/>");
    f.watch();
    ASSERT_TRUE(f.listed(3));
    ASSERT_TRUE(f.loads("b"));
    qvtest::pumpMessages();
    EXPECT_EQ(loadedId(*f.p), "b");

    // A rescan that finds nothing new keeps the chosen take; a newer take replaces it.
    f.p->takeLibrary.requestRescan();
    ASSERT_TRUE(f.listed(3));
    qvtest::pumpMessages();
    EXPECT_EQ(loadedId(*f.p), "b");
    f.add("2024-01-04_d");
    ASSERT_TRUE(f.loads("d"));
}

TEST(TakeLoading, UnknownRestoredIdFallsBackToTheNewestOnceScanned)
{
    LoadingFixture f({ "2024-01-01_a", "2024-01-02_b" });
    qvtest::restoreText(*f.p, "<QUORVIN_SETTINGS lastTakeId=\"gone\"/>");
    f.watch();
    ASSERT_TRUE(f.loads("b"));
    const juce::ScopedLock lock(f.p->stateLock);
    EXPECT_TRUE(f.p->pendingTakeId.isEmpty());
}

TEST(TakeLoading, DeletingTakes)
{
    LoadingFixture f({ "2024-01-01_a", "2024-01-02_b", "2024-01-03_c" });
    f.watch();
    ASSERT_TRUE(f.loads("c"));

    // The user picks an older take; deleting the newest auto-loads the next newest.
    f.p->loadTake(f.p->takeLibrary.getTakes()[2]);
    ASSERT_EQ(loadedId(*f.p), "a");
    f.folder.getChildFile("2024-01-03_c.wav").deleteFile();
    ASSERT_TRUE(f.loads("b"));

    // Deleting the loaded newest take: the one before it is now the newest and loads.
    f.folder.getChildFile("2024-01-02_b.wav").deleteFile();
    ASSERT_TRUE(f.loads("a"));
    EXPECT_NE(f.p->readerSource, nullptr);
}

TEST(TakeLoading, LoadedTakeWhoseFileVanishesIsMissing)
{
    LoadingFixture f({ "2024-01-01_a", "2024-01-02_b" }, false);
    f.watch();
    ASSERT_TRUE(f.listed(2));
    f.p->loadTake(f.p->takeLibrary.getTakes()[1]);
    ASSERT_EQ(loadedId(*f.p), "a");
    ASSERT_NE(f.p->readerSource, nullptr);
    f.folder.getChildFile("2024-01-01_a.wav").deleteFile();
    ASSERT_TRUE(f.listed(1));
    ASSERT_TRUE(qvtest::pumpUntil([&] {
        const juce::ScopedLock lock(f.p->stateLock);
        return f.p->loadedTake.audioMissing;
    }));
    EXPECT_EQ(loadedId(*f.p), "a");
    EXPECT_EQ(f.p->readerSource, nullptr);
    EXPECT_FALSE(f.p->previewPlaying.load());
}

TEST(TakeLoading, AProcessorBuiltAndDestroyedOffTheMessageThreadLoadsWhatTheFirstScanListed)
{
    // A host may build and destroy the processor on a thread of its own while the message
    // thread delivers the library's messages (JUCE's VST3 wrapper on Linux runs one until the
    // host lends it a run loop). The library watches the default folder from its first scan.
    const auto home = juce::File::createTempFile("off-thread-home");
    const auto recordings = home.getChildFile("Music/Quorvin/Recordings");
    ASSERT_TRUE(recordings.createDirectory());
    addTake(recordings, "2024-01-01_first");
    struct HomeFolder
    {
        const char* before = std::getenv("HOME");
        const std::string saved = before != nullptr ? before : "";
        explicit HomeFolder(const juce::File& folder) { ::setenv("HOME", folder.getFullPathName().toRawUTF8(), 1); }
        ~HomeFolder()
        {
            if (before != nullptr)
                ::setenv("HOME", saved.c_str(), 1);
            else
                ::unsetenv("HOME");
        }
    } const homeFolder(home);

    for (int round = 0; round < 10; ++round)
    {
        SCOPED_TRACE(round);
        std::unique_ptr<QuorvinPluginAudioProcessor> p;
        std::atomic<bool> built { false };
        std::thread builder([&] {
            p = std::make_unique<QuorvinPluginAudioProcessor>();
            built = true;
        });
        // The message loop runs all the while, so the first scan may be delivered at any point.
        EXPECT_TRUE(qvtest::pumpUntil([&] { return built.load(); }));
        builder.join();
        ASSERT_EQ(p->takeLibrary.getDirectory().getFullPathName(), recordings.getFullPathName());
        EXPECT_TRUE(qvtest::pumpUntil([&] { return loadedId(*p) == "first"; }));

        std::atomic<bool> destroyed { false };
        std::thread destroyer([&] {
            p.reset();
            destroyed = true;
        });
        EXPECT_TRUE(qvtest::pumpUntil([&] { return destroyed.load(); }));
        destroyer.join();
    }

    home.deleteRecursively();
}
