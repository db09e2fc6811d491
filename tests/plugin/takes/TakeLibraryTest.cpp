// The take library's scanner on real folders: pairing sidecars with WAV files, the
// 500 ms stability rule on a controlled millisecond counter (wrap-around included),
// newest-first order, rewritten and deleted files, the change and first-completion
// messages, and changes of folder. How the scanner learns of changes: the kernel's
// notification for takes written or renamed in and for the folder going and coming,
// the safety-net listing for changes it does not report, and nothing at all while the
// folder stays the same. FIFOs under take names are never opened.

#include "takes/TakeLibrary.h"
#include "takes/TakeSidecar.h"
#include "FileStatus.h"
#include "MessagePump.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
struct ChangeCounter : juce::ChangeListener
{
    int count = 0;
    void changeListenerCallback(juce::ChangeBroadcaster*) override { ++count; }
};

// Long enough that no safety-net listing happens during a test that does not ask for one.
constexpr int noSafetyNetMs = 3600 * 1000;

struct LibraryFixture
{
    juce::File folder;
    std::atomic<uint32_t> counter;
    std::unique_ptr<TakeLibrary> library;
    ChangeCounter changes;

    /** Watches a new empty folder, or `watched` as it is (perhaps missing). */
    explicit LibraryFixture(uint32_t start = 1000, int safetyNetMs = noSafetyNetMs, const juce::File& watched = {})
        : counter(start)
    {
        folder = watched != juce::File() ? watched : juce::File::createTempFile("takes");
        if (watched == juce::File())
            folder.createDirectory();
        library = std::make_unique<TakeLibrary>(folder, [this] { return counter.load(); }, safetyNetMs);
        library->addChangeListener(&changes);
        scan();
    }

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
        for (uint64_t target = before + 1; target <= before + 2; ++target)
        {
            library->wake();
            ASSERT_TRUE(qvtest::pumpUntil([&] { return library->scanCount.load() >= target; }));
        }
        qvtest::pumpMessages();
    }

    /** Waits, without waking the scanner, until it has finished `count` more scans. */
    void awaitScans(uint64_t count)
    {
        const auto target = library->scanCount.load() + count;
        ASSERT_TRUE(qvtest::pumpUntil([&] { return library->scanCount.load() >= target; }));
    }

    /** Waits, without waking the scanner, until it has listed the folder once more. */
    void awaitListing()
    {
        const auto target = library->listingCount.load() + 1;
        ASSERT_TRUE(qvtest::pumpUntil([&] { return library->listingCount.load() >= target; }));
    }

    /** Waits, without waking the scanner, for the list, moving the counter along meanwhile. */
    bool awaitIds(const juce::StringArray& expected)
    {
        return qvtest::pumpUntil([&] {
            counter += 20;
            return ids() == expected;
        });
    }

    /** Waits until `target` change messages have arrived. A scan publishes its list
        before it posts the message, so a list already seen can still owe its message. */
    bool awaitChanges(int target)
    {
        const bool arrived = qvtest::pumpUntil([&] { return changes.count >= target; });
        qvtest::pumpMessages();
        return arrived;
    }

    /** Advances the counter past the stability time and scans. */
    void settle(uint32_t ms = TakeLibrary::stableMs)
    {
        counter += ms;
        scan();
    }

    juce::File pair(const juce::String& name, const juce::String& json)
    {
        folder.getChildFile(name + ".wav").replaceWithText("RIFF....WAVE");
        const auto sidecar = folder.getChildFile(name + ".json");
        sidecar.replaceWithText(json);
        return sidecar;
    }

    juce::StringArray ids() const
    {
        juce::StringArray out;
        for (const auto& take : library->getTakes())
            out.add(take.takeId);
        return out;
    }
};

juce::String sidecarFor(const juce::String& id) { return "{\"takeId\": \"" + id + "\", \"title\": \"T " + id + "\"}"; }
} // namespace

TEST(TakeLibrary, EmptyFolderCompletesOnceWithOneMessage)
{
    LibraryFixture f;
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

TEST(TakeLibrary, AListenerAddedAfterTheFirstScanStillHearsIt)
{
    const auto folder = juce::File::createTempFile("late-listener");
    ASSERT_TRUE(folder.createDirectory());
    {
        TakeLibrary library(folder, [] { return 1000u; }, noSafetyNetMs);
        // The first scan ends before anybody listens and before the message loop runs.
        ASSERT_TRUE(qvtest::waitFor([&] { return library.scanCount.load() >= 1; }, 30000));
        ChangeCounter changes;
        library.addChangeListener(&changes);
        EXPECT_TRUE(qvtest::pumpUntil([&] { return changes.count == 1; }));
        library.removeChangeListener(&changes);
    }
    folder.deleteRecursively();
}

TEST(TakeLibrary, ListenersAddedAndRemovedOnAnotherThread)
{
    // A listener that notes each call, the thread it came on, and calls after its removal.
    struct Listener : juce::ChangeListener
    {
        std::atomic<int> count { 0 };
        std::atomic<int> offMessageThread { 0 };
        std::atomic<bool> removed { false };
        std::atomic<int> afterRemoval { 0 };
        void changeListenerCallback(juce::ChangeBroadcaster*) override
        {
            ++count;
            if (! juce::MessageManager::existsAndIsCurrentThread())
                ++offMessageThread;
            if (removed.load())
                ++afterRemoval;
        }
    };

    const auto folder = juce::File::createTempFile("listeners");
    ASSERT_TRUE(folder.createDirectory());
    {
        TakeLibrary library(folder, [] { return 1000u; }, noSafetyNetMs);
        Listener first;
        library.addChangeListener(&first);
        ASSERT_TRUE(qvtest::pumpUntil([&] { return first.count == 1; }));  // the first scan's message is out

        // Added on another thread after that message went out: it is sent one of its own,
        // on the message thread, and nobody else hears it again.
        Listener late;
        std::thread([&] { library.addChangeListener(&late); }).join();
        EXPECT_TRUE(qvtest::pumpUntil([&] { return late.count == 1; }));
        EXPECT_EQ(first.count, 1);

        // Added on another thread while messages are being delivered, and removed there as
        // soon as they have heard one: each hears it on the message thread, and none is
        // called once its removal has returned.
        std::vector<std::unique_ptr<Listener>> passing;
        for (int i = 0; i < 50; ++i)
            passing.push_back(std::make_unique<Listener>());
        std::atomic<bool> done { false };
        std::thread churn([&] {
            for (auto& listener : passing)
            {
                library.addChangeListener(listener.get());
                qvtest::waitFor([&] { return listener->count > 0; });
                library.removeChangeListener(listener.get());
                listener->removed = true;
            }
            done = true;
        });
        const int before = first.count;
        EXPECT_TRUE(qvtest::pumpUntil([&] {
            library.requestRescan();  // each rescan completes with a message
            return done.load();
        }));
        churn.join();
        EXPECT_TRUE(qvtest::pumpUntil([&] { return first.count > before; }));
        for (const auto* listener : { &first, &late })
            EXPECT_EQ(listener->offMessageThread, 0);
        for (const auto& listener : passing)
        {
            EXPECT_GT(listener->count, 0);
            EXPECT_EQ(listener->afterRemoval, 0);
            EXPECT_EQ(listener->offMessageThread, 0);
        }
        library.removeChangeListener(&late);
        library.removeChangeListener(&first);
    }
    folder.deleteRecursively();
}

namespace
{
/** Whether the thread `tid` of this process sleeps in a futex wait: blocked on a lock. */
bool blockedOnALock(pid_t tid)
{
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return static_cast<bool>(syscall >> number) && number == SYS_futex;
}
} // namespace

TEST(TakeLibrary, ARemovalDuringADeliveryWaitsForIt)
{
    // The first listener of a delivery holds it (on the message thread) until another
    // thread is inside its removal of the second listener, as a host's thread destroying
    // an editor may be: the removal must wait for the delivery to end rather than return
    // while it runs, and nothing reaches the second listener once the removal returned.
    // The first listener also removes a third on the message thread: the delivery under
    // way must not call it either.
    struct Second : juce::ChangeListener
    {
        std::atomic<bool> removed { false };
        std::atomic<int> afterRemoval { 0 };
        void changeListenerCallback(juce::ChangeBroadcaster*) override
        {
            if (removed.load())
                ++afterRemoval;
        }
    };
    struct Third : juce::ChangeListener
    {
        int count = 0;
        bool removed = false;
        int afterRemoval = 0;
        void changeListenerCallback(juce::ChangeBroadcaster*) override
        {
            ++count;
            if (removed)
                ++afterRemoval;
        }
    };
    struct First : juce::ChangeListener
    {
        TakeLibrary* library = nullptr;
        Second* second = nullptr;
        Third* third = nullptr;
        int count = 0;
        bool armed = false;
        bool heardArmed = false;
        std::atomic<pid_t> removerId { 0 };
        std::atomic<bool> removerInside { false };
        bool removalEndedDuringDelivery = false;
        bool removerSeenBlocked = false;
        std::thread remover;

        void changeListenerCallback(juce::ChangeBroadcaster*) override
        {
            ++count;
            if (! armed)
                return;
            armed = false;
            heardArmed = true;
            library->removeChangeListener(third);
            third->removed = true;
            remover = std::thread([this] {
                removerId = static_cast<pid_t>(::syscall(SYS_gettid));
                removerInside = true;
                library->removeChangeListener(second);
                second->removed = true;
            });
            // Until the remover has either returned or is seen waiting for the lock
            // (a hang guard of 30 s, never reached when either happens).
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < end)
            {
                if (second->removed.load())
                {
                    removalEndedDuringDelivery = true;
                    return;
                }
                if (removerInside.load() && blockedOnALock(removerId.load()))
                {
                    removerSeenBlocked = true;
                    return;
                }
                std::this_thread::yield();
            }
        }
    };

    const auto folder = juce::File::createTempFile("removal");
    ASSERT_TRUE(folder.createDirectory());
    {
        TakeLibrary library(folder, [] { return 1000u; }, noSafetyNetMs);
        Second second;
        Third third;
        First first;
        first.library = &library;
        first.second = &second;
        first.third = &third;
        library.addChangeListener(&first);
        library.addChangeListener(&second);
        library.addChangeListener(&third);
        ASSERT_TRUE(qvtest::pumpUntil([&] { return first.count >= 1 && third.count >= 1; }));

        first.armed = true;
        library.requestRescan();  // the rescan completes with a message
        ASSERT_TRUE(qvtest::pumpUntil([&] { return first.heardArmed; }));
        first.remover.join();
        EXPECT_FALSE(first.removalEndedDuringDelivery);
        EXPECT_TRUE(first.removerSeenBlocked);
        EXPECT_EQ(third.afterRemoval, 0);

        // Later deliveries reach the first listener alone.
        const int before = first.count;
        library.requestRescan();
        EXPECT_TRUE(qvtest::pumpUntil([&] { return first.count > before; }));
        EXPECT_EQ(second.afterRemoval, 0);
        EXPECT_EQ(third.afterRemoval, 0);
        library.removeChangeListener(&first);
    }
    folder.deleteRecursively();
}

TEST(TakeLibrary, NewPairIsListedOnceStableFor500Ms)
{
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
        EXPECT_EQ(take.sidecarMtimeKey, qvplatform::fileStatus(f.folder.getChildFile("2026-01-01_a.json").getFullPathName().toStdString()).modifiedMs);
    }
}

TEST(TakeLibrary, PairsNamesAndNewestFirstOrder)
{
    LibraryFixture f;
    f.pair("2024-01-02_b", sidecarFor("b"));
    f.pair("2024-01-03_c", sidecarFor("c"));
    f.pair("2024-01-01_a", sidecarFor("a"));
    f.pair("2024-01-04_upper", sidecarFor("upper"));
    f.folder.getChildFile("2024-01-04_upper.json").moveFileTo(f.folder.getChildFile("2024-01-04_UPPER.JSON"));
    f.folder.getChildFile("2024-01-04_upper.wav").moveFileTo(f.folder.getChildFile("2024-01-04_UPPER.wav"));
    f.folder.getChildFile("lonely.json").replaceWithText(sidecarFor("lonely"));
    f.pair("2024-01-05_x.tmp", sidecarFor("tmp"));
    f.folder.getChildFile("2024-01-06_y.json").replaceWithText(sidecarFor("wav-is-a-folder"));
    f.folder.getChildFile("2024-01-06_y.wav").createDirectory();
    f.pair(".2024-01-07_hidden", sidecarFor("hidden"));
    f.folder.getChildFile("2024-01-08_sub.json").createDirectory();
    f.scan();
    f.settle();
    EXPECT_EQ(f.ids(), juce::StringArray({ "upper", "c", "b", "a", "hidden" }));
}

TEST(TakeLibrary, UnreadableAndForeignSidecarsAreListedByName)
{
    LibraryFixture f;
    f.pair("2024-01-01_array", "[1, 2, 3]");
    f.pair("2024-01-02_text", "not json");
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
    sidecar.setLastModificationTime(sidecar.getLastModificationTime() + juce::RelativeTime::seconds(5));
    const int before = f.changes.count;
    f.scan();
    EXPECT_EQ(f.library->getTakes().front().title, "Old");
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
    f.folder.getChildFile("2024-01-02_b.wav").deleteFile();
    f.scan();
    EXPECT_EQ(f.ids(), juce::StringArray("a"));
    EXPECT_EQ(f.changes.count, before + 1);

    f.folder.deleteRecursively();
    f.scan();
    EXPECT_TRUE(f.ids().isEmpty());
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

    // The same path changes nothing.
    f.library->setDirectory(juce::File(f.folder.getFullPathName()));
    EXPECT_EQ(f.library->getDirectory(), f.folder);
    EXPECT_TRUE(f.library->hasScannedOnce());

    // A new folder clears the flag; its pair, still settling, keeps it clear until listed.
    const auto other = juce::File::createTempFile("other-takes");
    ASSERT_TRUE(other.createDirectory());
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
    other.deleteRecursively();
}

TEST(TakeLibrary, CounterDifferencesSurviveWrapAround)
{
    EXPECT_EQ(TakeLibrary::elapsedMs(10u, 0xFFFFFFF0u), 26u);
    EXPECT_EQ(TakeLibrary::elapsedMs(600u, 100u), 500u);
}

namespace
{
/** Writes through an existing file's descriptor, so the file keeps its identity. */
void rewriteInPlace(const juce::File& file, const std::string& text)
{
    std::ofstream(file.getFullPathName().toStdString(), std::ios::out | std::ios::trunc) << text;
    const auto later = file.getLastModificationTime() + juce::RelativeTime::seconds(5);
    timespec times[2] {};
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(later.toMilliseconds() / 1000);
    ASSERT_EQ(::utimensat(AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0), 0);
}

/** Whether some process holds the FIFO open for reading (a writer's non-blocking open succeeds). */
bool fifoHasReader(const juce::File& fifo)
{
    const int fd = ::open(fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);  // a reader held by the FIFO now sees the end of the file and lets go
    return true;
}
} // namespace

TEST(TakeLibrary, AnIdleFolderIsListedOnlyByTheSafetyNet)
{
    constexpr int safetyNetMs = 1000;
    constexpr int idleMs = 10000;
    LibraryFixture f(1000, safetyNetMs);
    for (int i = 0; i < 1000; ++i)
        f.pair(juce::String::formatted("2026-01-01_%04d", i), sidecarFor(juce::String(i)));
    f.scan();
    f.settle();
    ASSERT_EQ(f.ids().size(), 1000);
    const int messages = f.changes.count;

    // Nothing changes: no pair is looked at, and the folder is listed only by the full
    // listings of the safety net, and while its last listing came within the recent-change
    // time of its last change. Otherwise the safety net's looks at the folder list nothing.
    const auto scans = f.library->scanCount.load();
    const auto listings = f.library->listingCount.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    const auto idleScans = f.library->scanCount.load() - scans;
    const auto idleListings = f.library->listingCount.load() - listings;
    EXPECT_EQ(idleScans, idleListings);
    EXPECT_LE(idleListings, static_cast<uint64_t>(idleMs / (safetyNetMs * TakeLibrary::safetyNetsPerFullListing)
                                                  + TakeLibrary::recentChangeMs / safetyNetMs + 2));
    qvtest::pumpMessages();
    EXPECT_EQ(f.changes.count, messages);
    EXPECT_EQ(f.ids().size(), 1000);
}

TEST(TakeLibrary, TakesWrittenInPlaceOrRenamedInAreListedOnceStable)
{
    LibraryFixture f;  // no safety net: only the kernel's reports and wakes start a scan
    const auto staging = juce::File::createTempFile("staging");
    ASSERT_TRUE(staging.createDirectory());

    const struct
    {
        const char* how;
        const char* name;
        std::function<void(const juce::String& name)> store;
    } cases[] = {
        { "written in place", "2024-01-01_a",
          [&](const juce::String& name) {
              std::ofstream wav(f.folder.getChildFile(name + ".wav").getFullPathName().toStdString());
              wav << "RIFF....WAVE" << std::flush;
              wav << "data" << std::flush;
              std::ofstream(f.folder.getChildFile(name + ".json").getFullPathName().toStdString()) << sidecarFor(name);
          } },
        { "renamed in", "2024-01-02_b",
          [&](const juce::String& name) {
              ASSERT_TRUE(staging.getChildFile(name + ".wav").replaceWithText("RIFF....WAVE"));
              ASSERT_TRUE(staging.getChildFile(name + ".json").replaceWithText(sidecarFor(name)));
              ASSERT_TRUE(staging.getChildFile(name + ".wav").moveFileTo(f.folder.getChildFile(name + ".wav")));
              ASSERT_TRUE(staging.getChildFile(name + ".json").moveFileTo(f.folder.getChildFile(name + ".json")));
          } },
    };
    juce::StringArray expected;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.how);
        const auto before = f.ids();
        c.store(c.name);
        // Seen (three scans: a listing may first meet the WAV file alone), not yet stable.
        f.awaitScans(3);
        EXPECT_EQ(f.ids(), before);
        const int messages = f.changes.count;
        f.counter += TakeLibrary::stableMs;
        expected.insert(0, c.name);
        EXPECT_TRUE(qvtest::pumpUntil([&] { return f.ids() == expected; }));
        EXPECT_TRUE(f.awaitChanges(messages + 1));
        EXPECT_EQ(f.changes.count, messages + 1);
    }
    staging.deleteRecursively();
}

TEST(TakeLibrary, TheSafetyNetListsAChangeTheKernelDoesNotReport)
{
    LibraryFixture f(1000, 50);  // a full listing every 1.2 s
    const auto sidecar = f.pair("2024-01-01_a", "{\"takeId\": \"a\", \"title\": \"Old\"}");
    f.scan();
    f.settle();
    ASSERT_EQ(f.library->getTakes().front().title, "Old");

    // Rewritten through a second name in another folder: the watched folder hears nothing.
    const auto elsewhere = juce::File::createTempFile("elsewhere");
    ASSERT_TRUE(elsewhere.createDirectory());
    const auto link = elsewhere.getChildFile("a.json");
    ASSERT_EQ(::link(sidecar.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    rewriteInPlace(link, "{\"takeId\": \"a\", \"title\": \"New\"}");
    EXPECT_TRUE(qvtest::pumpUntil([&] {
        f.counter += 20;
        return f.library->getTakes().front().title == "New";
    }));
    elsewhere.deleteRecursively();
}

TEST(TakeLibrary, FollowsTheFolderMissingRemovedCreatedAgainAndChanged)
{
    // Not there yet, two levels down.
    const auto root = juce::File::createTempFile("library-root");
    ASSERT_TRUE(root.createDirectory());
    const auto folder = root.getChildFile("Quorvin").getChildFile("Recordings");
    LibraryFixture f(1000, noSafetyNetMs, folder);
    EXPECT_TRUE(f.library->hasScannedOnce());
    EXPECT_TRUE(f.ids().isEmpty());

    ASSERT_TRUE(folder.createDirectory());
    f.pair("2024-01-01_a", sidecarFor("a"));
    EXPECT_TRUE(f.awaitIds({ "a" }));

    // Removed: the list empties; created again: its takes come back.
    f.scan();  // every message owed so far delivered
    const int messages = f.changes.count;
    ASSERT_TRUE(root.getChildFile("Quorvin").deleteRecursively());
    EXPECT_TRUE(f.awaitIds({}));
    EXPECT_TRUE(f.awaitChanges(messages + 1));
    EXPECT_EQ(f.changes.count, messages + 1);
    ASSERT_TRUE(folder.createDirectory());
    f.pair("2024-01-02_b", sidecarFor("b"));
    EXPECT_TRUE(f.awaitIds({ "b" }));

    // Another folder: its changes are followed from then on.
    const auto other = root.getChildFile("Other");
    ASSERT_TRUE(other.createDirectory());
    f.library->setDirectory(other);
    EXPECT_TRUE(f.awaitIds({}));
    f.folder = other;
    f.pair("2024-01-03_c", sidecarFor("c"));
    EXPECT_TRUE(f.awaitIds({ "c" }));
    f.folder = root;  // removed by the fixture
}

TEST(TakeLibrary, FifosUnderTakeNamesAreNeverListedNorOpened)
{
    LibraryFixture f;
    const auto fifoSidecar = f.folder.getChildFile("2024-01-01_pipe-json.json");
    const auto fifoWav = f.folder.getChildFile("2024-01-02_pipe-wav.wav");
    ASSERT_TRUE(f.folder.getChildFile("2024-01-01_pipe-json.wav").replaceWithText("RIFF"));
    ASSERT_EQ(::mkfifo(fifoSidecar.getFullPathName().toRawUTF8(), 0600), 0);
    ASSERT_TRUE(f.folder.getChildFile("2024-01-02_pipe-wav.json").replaceWithText(sidecarFor("pipe-wav")));
    ASSERT_EQ(::mkfifo(fifoWav.getFullPathName().toRawUTF8(), 0600), 0);
    f.pair("2024-01-03_ok", sidecarFor("ok"));
    f.scan();
    f.settle();
    EXPECT_EQ(f.ids(), juce::StringArray("ok"));
    EXPECT_TRUE(f.library->hasScannedOnce());
    EXPECT_FALSE(fifoHasReader(fifoSidecar));
    EXPECT_FALSE(fifoHasReader(fifoWav));

    // A sidecar read directly (a regular file swapped for a FIFO after the listing) gives
    // the file-name fall-back at once, and a FIFO as the WAV file counts as missing audio.
    const auto take = TakeSidecar::read(fifoSidecar, fifoWav);
    EXPECT_EQ(take.takeId, "2024-01-02_pipe-wav");
    EXPECT_TRUE(take.audioMissing);
    EXPECT_TRUE(TakeSidecar::readBoundedText(fifoSidecar).isEmpty());
}

TEST(TakeLibrary, PathsDifferingInLetterCaseAreTwoFolders)
{
    const auto root = juce::File::createTempFile("case-root");
    ASSERT_TRUE(root.createDirectory());
    const auto lower = root.getChildFile("takes");
    const auto upper = root.getChildFile("Takes");
    ASSERT_TRUE(lower.createDirectory());
    ASSERT_TRUE(upper.createDirectory());
    LibraryFixture f(1000, noSafetyNetMs, lower);
    f.pair("2024-01-01_lower", sidecarFor("lower"));
    f.scan();
    f.settle();
    ASSERT_EQ(f.ids(), juce::StringArray("lower"));

    // The other folder holds a pair that cannot settle before the counter moves, so
    // whenever the scanner gets to it, it cannot complete a scan before the checks.
    f.folder = upper;
    f.pair("2024-01-01_upper", sidecarFor("upper"));
    f.library->setDirectory(upper);
    EXPECT_EQ(f.library->getDirectory().getFullPathName(), upper.getFullPathName());
    EXPECT_FALSE(f.library->hasScannedOnce());
    f.scan();
    EXPECT_FALSE(f.library->hasScannedOnce());
    EXPECT_TRUE(f.ids().isEmpty());  // the other folder's takes are gone at once
    f.settle();
    EXPECT_EQ(f.ids(), juce::StringArray("upper"));

    f.folder = root;  // removed by the fixture
}
