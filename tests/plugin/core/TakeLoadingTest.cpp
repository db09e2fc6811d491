// Which take the processor loads: the newest one as the library first lists it, a take
// id restored from the host state, user choices kept until a newer take arrives, and
// the deletion of listed and loaded takes. The library scans a real folder.

#include "core/PluginProcessor.h"
#include "MessagePump.h"
#include "StateText.h"

#include <gtest/gtest.h>

namespace
{
juce::String loadedId(QuorvinPluginAudioProcessor& p)
{
    const juce::ScopedLock lock(p.stateLock);
    return p.loadedTake.takeId;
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

    /** A take "<date>_<id>" whose WAV file is a short valid WAV. */
    void add(const juce::String& name)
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
