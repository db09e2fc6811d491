#pragma once

#include "support/MessageThreadChanges.h"
#include "takes/TakeRecord.h"

#include "FileStatus.h"
#include "FolderWatch.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

/** The list of stable takes in the recordings folder, newest first.

    A scanner thread lists the folder, pairs each JSON sidecar with the WAV file of the
    same name, waits until both have stopped changing for 500 ms, reads the sidecar and
    publishes the list. Every change of the list, and the first complete scan after the
    scanned-once flag was cleared, ends with a change message, delivered on the message
    thread. Listeners may be added and removed on any thread, since the processor that
    owns the library may be built and destroyed on a thread of the host's: no delivery
    runs while one is added or removed, and none reaches a listener once its removal has
    returned. A listener added right after construction hears the first scan however
    soon that scan ends: on the message thread it is listed before any delivery can run
    there, and on another thread, when a message went out before it was listed, it is
    sent one of its own (MessageThreadChanges).

    The scanner sleeps while the folder does not change: it lists the folder when the
    kernel reports a change in it (at most once per scan period) and re-examines only the
    pairs that are still settling every scan period. For changes the kernel does not
    report (a dropped event, a folder on a network file system, a file written through a
    link elsewhere) a safety net looks at the folder's own status every safety-net
    interval and lists the folder when it changed (an entry added, removed or renamed),
    and lists it whatever its status every safetyNetsPerFullListing intervals (a file
    rewritten in place). Where no notification can be had it lists every scan period. */
class TakeLibrary : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    /** The process's monotonic 32-bit millisecond counter (replaceable in tests). */
    using Clock = std::function<uint32_t()>;

    static constexpr uint32_t stableMs = 500;
    static constexpr int scanPeriodMs = 500;

    /** How often the safety net looks at the folder's own status. */
    static constexpr int defaultSafetyNetMs = 5000;

    /** Safety-net intervals between two full listings made whatever the folder's status. */
    static constexpr int safetyNetsPerFullListing = 24;

    /** A folder changed this close before it was listed may change again unseen within
        the same file time (whole seconds on some file systems), so the safety net lists
        it again until a listing comes this long after the change. */
    static constexpr int64_t recentChangeMs = 1000;

    TakeLibrary();
    TakeLibrary(const juce::File& folder, Clock clock, int safetyNetMs = defaultSafetyNetMs);
    ~TakeLibrary() override;

    TakeLibrary(const TakeLibrary&) = delete;
    TakeLibrary& operator=(const TakeLibrary&) = delete;

    /** A copy of the list, taken under the lock. */
    std::vector<Take> getTakes() const;

    /** A copy of the watched folder, taken under the lock. */
    juce::File getDirectory() const;

    /** Watches another folder; the same path changes nothing. Paths that differ in letter
        case name two folders. */
    void setDirectory(const juce::File& folder);

    /** Forgets that a complete scan happened and wakes the scanner. Never fails. */
    void requestRescan();

    /** Starts a scan with a full listing at once instead of at the next due time. */
    void wake();

    // The library's listeners, kept where any thread may add and remove them; these stand
    // in for the framework broadcaster's own, which only the message thread may touch.
    void addChangeListener(juce::ChangeListener* listener) { changes.add(listener); }
    void removeChangeListener(juce::ChangeListener* listener) { changes.remove(listener); }
    /** Announces a change to every listener, on the message thread (any thread may ask). */
    void sendChangeMessage() { changes.post(); }

    bool hasScannedOnce() const { return scannedOnce.load(std::memory_order_acquire); }

    /** The default folder: "Quorvin/Recordings" in the user's Music folder. */
    static juce::File defaultDirectory();

    /** Milliseconds from `since` to `now` on the 32-bit counter, across its wrap-around. */
    static uint32_t elapsedMs(uint32_t now, uint32_t since) { return now - since; }

    struct FileStability
    {
        int64_t jsonModifiedMs = 0;
        int64_t wavModifiedMs = 0;
        uint32_t unchangedSinceMs = 0;
        bool parsed = false;
        Take take;
    };

    /** Scans finished so far (each publishes or drops its list); for tests and benchmarks. */
    std::atomic<uint64_t> scanCount { 0 };

    /** Scans that listed the whole folder, of scanCount; for tests and benchmarks. */
    std::atomic<uint64_t> listingCount { 0 };

    // Guarded by lock.
    juce::File directory;
    std::atomic<bool> scannedOnce { false };
    std::vector<Take> takes;
    mutable std::recursive_mutex lock;

private:
    struct SettlingPair
    {
        std::string sidecarName;
        std::string wavName;
    };

    void run() override;

    /** One scan: a full listing when `list` is set, otherwise a fresh status of the pairs
        still settling over the last listing; then the stability walk and publication. */
    void scanDirectory(bool list);

    /** Sleeps until the next scan is due; returns whether it must list the folder. */
    bool waitForNextScan(std::chrono::steady_clock::time_point lastScan, std::chrono::steady_clock::time_point lastListing,
                         const std::string& folder, bool& watchAgain);

    /** The safety net's look: whether the folder's own status differs from the one its
        last listing met, or that listing came too soon after a change. */
    bool folderChangedSinceListing(const std::string& folder) const;

    bool sameFolder(const juce::File& folder) const;

    /** Whether a change to this folder entry can change the list. */
    static bool affectsList(const std::string& name);

    /** Ends the scanner's wait when the thread is asked to stop, by whoever asks. */
    struct StopWaker : juce::Thread::Listener
    {
        explicit StopWaker(qvplatform::FolderWatch& watch) : folderWatch(watch) {}
        void exitSignalSent() override { folderWatch.wake(); }
        qvplatform::FolderWatch& folderWatch;
    };

    // The scanner thread's own cache, keyed by the sidecar's full path.
    std::unordered_map<juce::String, FileStability> stability;
    Clock clock;
    const int safetyNetMs;
    qvplatform::FolderWatch folderWatch;
    StopWaker stopWaker { folderWatch };
    MessageThreadChanges changes { *this };

    // The scanner thread's last view of the folder: every entry by name with its status,
    // and the pairs that had not settled in the last walk.
    std::string listedFolder;
    bool listingKnown = false;
    qvplatform::FileStatus listedFolderStatus;
    int64_t listedAtMs = 0;  // wall-clock time of that status, milliseconds since 1970
    std::unordered_map<std::string, qvplatform::FileStatus> listing;
    std::vector<SettlingPair> settling;
};
