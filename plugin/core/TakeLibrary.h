#pragma once

#include "core/TakeRecord.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

/** The list of stable takes in the recordings folder, newest first.

    A scanner thread lists the folder about every 500 ms, pairs each JSON sidecar with
    the WAV file of the same name, waits until both have stopped changing for 500 ms,
    reads the sidecar and publishes the list. Every change of the list, and the first
    complete scan after the scanned-once flag was cleared, ends with a change message. */
class TakeLibrary : public juce::Thread, public juce::ChangeBroadcaster
{
public:
    /** The process's monotonic 32-bit millisecond counter (replaceable in tests). */
    using Clock = std::function<uint32_t()>;

    static constexpr uint32_t stableMs = 500;
    static constexpr int scanPeriodMs = 500;

    TakeLibrary();
    TakeLibrary(const juce::File& folder, Clock clock);
    ~TakeLibrary() override;

    TakeLibrary(const TakeLibrary&) = delete;
    TakeLibrary& operator=(const TakeLibrary&) = delete;

    /** A copy of the list, taken under the lock. */
    std::vector<Take> getTakes() const;

    /** A copy of the watched folder, taken under the lock. */
    juce::File getDirectory() const;

    /** Watches another folder; the same folder in other letter case changes nothing. */
    void setDirectory(const juce::File& folder);

    /** Forgets that a complete scan happened and wakes the scanner. Never fails. */
    void requestRescan();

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

    // Guarded by lock.
    juce::File directory;
    std::atomic<bool> scannedOnce { false };
    std::vector<Take> takes;
    mutable std::recursive_mutex lock;

private:
    void run() override;
    void scanDirectory();
    bool sameFolder(const juce::File& folder) const;

    // The scanner thread's own cache, keyed by the sidecar's full path.
    std::unordered_map<juce::String, FileStability> stability;
    Clock clock;
};
