// The take library's scanner on real folders: pairing sidecars with WAV files, the
// 500 ms stability rule on a controlled millisecond counter (wrap-around included),
// newest-first order, rewritten and deleted files, the change and first-completion
// messages, and changes of folder.

#include "core/TakeLibrary.h"
#include "FileStatus.h"
#include "MessagePump.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
// Counts change callbacks. JUCE delivers them on the message thread and merges sends that are
// still pending, so the count moves when a test pumps messages and a plain int is enough.
struct ChangeCounter : juce::ChangeListener
{
    int count = 0;
    void changeListenerCallback(juce::ChangeBroadcaster*) override { ++count; }
};

struct LibraryFixture
{
    juce::File folder;
    // Atomic because the library reads it through the clock lambda while the test advances it.
    // Declared before library, so it outlives it on destruction.
    std::atomic<uint32_t> counter;
    std::unique_ptr<TakeLibrary> library;
    ChangeCounter changes;

    explicit LibraryFixture(uint32_t start = 1000) : counter(start)
    {
        folder = juce::File::createTempFile("takes");
        folder.createDirectory();
        library = std::make_unique<TakeLibrary>(folder, [this] { return counter.load(); });
        library->addChangeListener(&changes);
        scan();
    }

    // The order matters: changes is declared last and would be destroyed first, so the listener is
    // detached by hand. The library then goes before its folder is deleted, and messages still
    // queued are pumped out.
    ~LibraryFixture()
    {
        library->removeChangeListener(&changes);
        library.reset();
        qvtest::pumpMessages();
        folder.deleteRecursively();
    }

    /** Waits for a scan that starts after this call, then delivers its messages. */
    void scan()
    {
        const auto before = library->scanCount.load();
        // Two completions are needed. A scan already under way at the call may have listed the
        // folder before the test's last edit, and it accounts for before + 1; the scan that
        // reaches before + 2 must have begun after the call.
        for (uint64_t target = before + 1; target <= before + 2; ++target)
        {
            library->notify();
            // A timeout here returns from scan() alone: the failure is recorded, but the calling
            // test carries on.
            ASSERT_TRUE(qvtest::pumpUntil([&] { return library->scanCount.load() >= target; }));
        }
        qvtest::pumpMessages();
    }

    /** Advances the counter past the stability time and scans. */
    void settle(uint32_t ms = TakeLibrary::stableMs)
    {
        // Unsigned addition, so the counter wraps modulo 2^32 as a real millisecond counter does.
        counter += ms;
        scan();
    }

    // Writes the WAV before its sidecar and returns the sidecar so a test can rewrite it. The WAV
    // holds placeholder text, not audio, so listing a take cannot depend on decoding it.
    juce::File pair(const juce::String& name, const juce::String& json)
    {
        folder.getChildFile(name + ".wav").replaceWithText("RIFF....WAVE");
        const auto sidecar = folder.getChildFile(name + ".json");
        sidecar.replaceWithText(json);
        return sidecar;
    }

    // Keeps the library's own order, so comparing the result checks the sorting as well as the
    // membership.
    juce::StringArray ids() const
    {
        juce::StringArray out;
        for (const auto& take : library->getTakes())
            out.add(take.takeId);
        return out;
    }
};

// The id is pasted in unescaped, so it must not contain quotes or backslashes.
juce::String sidecarFor(const juce::String& id) { return "{\"takeId\": \"" + id + "\", \"title\": \"T " + id + "\"}"; }
} // namespace

TEST(TakeLibrary, EmptyFolderCompletesOnceWithOneMessage)
{
    LibraryFixture f;
    // The constructor's scan has already completed, so the flag and the single message are there
    // before the test does anything.
    EXPECT_TRUE(f.library->hasScannedOnce());
    EXPECT_TRUE(f.library->getTakes().empty());
    EXPECT_EQ(f.changes.count, 1);
    f.scan();
    EXPECT_EQ(f.changes.count, 1);  // unchanged: no further message

    // A rescan request sends a message again at its completion, even unchanged.
    f.library->requestRescan();
    f.scan();
    EXPECT_TRUE(f.library->hasScannedOnce());
    EXPECT_EQ(f.changes.count, 2);
}

TEST(TakeLibrary, NewPairIsListedOnceStableFor500Ms)
{
    // The second start lies 256 ms below the wrap. Adding 499 brings the counter to 243 and adding
    // 1 more to 244, yet the elapsed time must still come out as 499 and then 500.
    for (const uint32_t start : { 1000u, 0xFFFFFF00u })
    {
        SCOPED_TRACE(start);
        LibraryFixture f(start);
        f.pair("2026-01-01_a", sidecarFor("a"));
        f.scan();
        f.library->requestRescan();  // every scan from now on meets the settling pair
        f.scan();
        EXPECT_TRUE(f.ids().isEmpty());
        EXPECT_FALSE(f.library->hasScannedOnce());  // a pair is settling without an earlier reading
        f.settle(TakeLibrary::stableMs - 1);
        EXPECT_TRUE(f.ids().isEmpty());
        const int before = f.changes.count;
        f.settle(1);  // crosses the counter's wrap-around for the second start
        EXPECT_EQ(f.ids(), juce::StringArray("a"));
        EXPECT_TRUE(f.library->hasScannedOnce());
        EXPECT_EQ(f.changes.count, before + 1);
        const auto take = f.library->getTakes().front();
        EXPECT_EQ(take.title, "T a");
        EXPECT_EQ(take.audioFile, f.folder.getChildFile("2026-01-01_a.wav"));
        // The key is the modification time of the JSON file, not of the WAV.
        EXPECT_EQ(take.sidecarMtimeKey, qvplatform::fileStatus(f.folder.getChildFile("2026-01-01_a.json").getFullPathName().toStdString()).modifiedMs);
    }
}

TEST(TakeLibrary, PairsNamesAndNewestFirstOrder)
{
    LibraryFixture f;
    // Written out of date order, so the expected list cannot come from creation order.
    f.pair("2024-01-02_b", sidecarFor("b"));
    f.pair("2024-01-03_c", sidecarFor("c"));
    f.pair("2024-01-01_a", sidecarFor("a"));
    f.pair("2024-01-04_upper", sidecarFor("upper"));
    // The sidecar's extension becomes upper case while the WAV's stays lower case; the pair must
    // still be found.
    f.folder.getChildFile("2024-01-04_upper.json").moveFileTo(f.folder.getChildFile("2024-01-04_UPPER.JSON"));
    f.folder.getChildFile("2024-01-04_upper.wav").moveFileTo(f.folder.getChildFile("2024-01-04_UPPER.wav"));
    f.folder.getChildFile("lonely.json").replaceWithText(sidecarFor("lonely"));
    // Makes x.tmp.wav and x.tmp.json, a complete pair that must still be left out because its stem
    // ends in .tmp.
    f.pair("2024-01-05_x.tmp", sidecarFor("tmp"));
    f.folder.getChildFile("2024-01-06_y.json").replaceWithText(sidecarFor("wav-is-a-folder"));
    f.folder.getChildFile("2024-01-06_y.wav").createDirectory();
    f.pair(".2024-01-07_hidden", sidecarFor("hidden"));
    f.folder.getChildFile("2024-01-08_sub.json").createDirectory();
    f.scan();
    f.settle();
    // The hidden pair was written last and carries the latest date, yet comes last: order follows
    // the file name descending, and a dot sorts before the digit 2.
    EXPECT_EQ(f.ids(), juce::StringArray({ "upper", "c", "b", "a", "hidden" }));
}

TEST(TakeLibrary, UnreadableAndForeignSidecarsAreListedByName)
{
    LibraryFixture f;
    f.pair("2024-01-01_array", "[1, 2, 3]");
    f.pair("2024-01-02_text", "not json");
    // Valid JSON with a usable takeId, but over 2,097,152 characters long. The take is listed as
    // 2024-01-03_huge rather than huge, which shows that the content was not used.
    juce::String huge = "{\"takeId\": \"huge\", \"pad\": \"" + juce::String::repeatedString("x", 2 << 20) + "\"}";
    f.pair("2024-01-03_huge", huge);
    f.scan();
    f.settle();
    EXPECT_EQ(f.ids(), juce::StringArray({ "2024-01-03_huge", "2024-01-02_text", "2024-01-01_array" }));
    for (const auto& take : f.library->getTakes())
    {
        EXPECT_EQ(take.title, take.takeId);
        EXPECT_EQ(take.sampleRate, 0);
    }
}

TEST(TakeLibrary, RewrittenSidecarKeepsItsOldReadingUntilStable)
{
    LibraryFixture f;
    const auto sidecar = f.pair("2024-01-01_a", "{\"takeId\": \"a\", \"title\": \"Old\"}");
    f.scan();
    f.settle();
    ASSERT_EQ(f.library->getTakes().front().title, "Old");

    sidecar.replaceWithText("{\"takeId\": \"a\", \"title\": \"New\"}");
    // Old and New have the same length, and both writes may fall within one timestamp step, so the
    // time is pushed 5 s ahead to make the rewrite detectable.
    sidecar.setLastModificationTime(sidecar.getLastModificationTime() + juce::RelativeTime::seconds(5));
    const int before = f.changes.count;
    f.scan();
    EXPECT_EQ(f.library->getTakes().front().title, "Old");
    // Unlike a new pair, a rewritten one has an earlier reading to show, so it does not hold back
    // completion.
    EXPECT_TRUE(f.library->hasScannedOnce());
    f.settle();
    EXPECT_EQ(f.library->getTakes().front().title, "New");
    EXPECT_EQ(f.changes.count, before + 1);

    // A WAV file touched alone keeps the reading and sends nothing.
    const auto wav = f.folder.getChildFile("2024-01-01_a.wav");
    wav.setLastModificationTime(wav.getLastModificationTime() + juce::RelativeTime::seconds(5));
    f.scan();
    f.settle();
    EXPECT_EQ(f.library->getTakes().front().title, "New");
    EXPECT_EQ(f.changes.count, before + 1);
}

TEST(TakeLibrary, DeletedFilesAndFolderLeaveTheList)
{
    LibraryFixture f;
    f.pair("2024-01-01_a", sidecarFor("a"));
    f.pair("2024-01-02_b", sidecarFor("b"));
    f.scan();
    f.settle();
    ASSERT_EQ(f.ids(), juce::StringArray({ "b", "a" }));

    const int before = f.changes.count;
    // Removal has no stability wait: the take goes at the next scan without the counter advancing.
    f.folder.getChildFile("2024-01-02_b.wav").deleteFile();
    f.scan();
    EXPECT_EQ(f.ids(), juce::StringArray("a"));
    EXPECT_EQ(f.changes.count, before + 1);

    f.folder.deleteRecursively();
    f.scan();
    EXPECT_TRUE(f.ids().isEmpty());
    // A missing folder counts as a completed, empty scan, not as one still pending.
    EXPECT_TRUE(f.library->hasScannedOnce());
    EXPECT_EQ(f.changes.count, before + 2);
}

TEST(TakeLibrary, ChangingTheFolder)
{
    LibraryFixture f;
    f.pair("2024-01-01_a", sidecarFor("a"));
    f.scan();
    f.settle();
    ASSERT_EQ(f.ids(), juce::StringArray("a"));

    // The same path in other letter case changes nothing.
    f.library->setDirectory(juce::File(f.folder.getFullPathName().toUpperCase()));
    EXPECT_EQ(f.library->getDirectory(), f.folder);
    EXPECT_TRUE(f.library->hasScannedOnce());

    // A new folder clears the flag; its pair, still settling, keeps it clear until listed.
    const auto other = juce::File::createTempFile("other-takes");
    ASSERT_TRUE(other.createDirectory());
    // The pair is in place before the switch, so even a scan that finishes before the next check
    // finds it settling and leaves the flag clear.
    other.getChildFile("2024-02-01_b.wav").replaceWithText("RIFF");
    other.getChildFile("2024-02-01_b.json").replaceWithText(sidecarFor("b"));
    f.library->setDirectory(other);
    EXPECT_FALSE(f.library->hasScannedOnce());
    EXPECT_EQ(f.library->getDirectory(), other);
    f.scan();
    EXPECT_TRUE(f.ids().isEmpty());
    EXPECT_FALSE(f.library->hasScannedOnce());
    f.settle();
    EXPECT_EQ(f.ids(), juce::StringArray("b"));
    EXPECT_TRUE(f.library->hasScannedOnce());

    // A folder that is a file lists nothing and completes.
    const auto file = other.getChildFile("plain");
    file.replaceWithText("x");
    f.library->setDirectory(file);
    f.scan();
    EXPECT_TRUE(f.library->hasScannedOnce());
    EXPECT_TRUE(f.ids().isEmpty());
    // The fixture deletes just its own folder, so this second one is removed here.
    other.deleteRecursively();
}

TEST(TakeLibrary, CounterDifferencesSurviveWrapAround)
{
    // The arguments are now, then earlier: 16 ms up to the wrap plus 10 after it make 26.
    EXPECT_EQ(TakeLibrary::elapsedMs(10u, 0xFFFFFFF0u), 26u);
    EXPECT_EQ(TakeLibrary::elapsedMs(600u, 100u), 500u);
}
