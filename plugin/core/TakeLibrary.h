#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

/** One timeline anchor of a take: the take frame that sounds at a host time. */
struct TakeSyncAnchor
{
    int64_t takeFrame = 0;
    double hostSeconds = 0.0;
    double sampleRate = 0.0;
    int64_t extra = 0;
    bool usable = false;
};

/** The plug-in's record of one stored take; copied by value. An empty takeId means no take. */
struct Take
{
    juce::String takeId;
    juce::String title;
    juce::File audioFile;
    juce::File sidecarFile;
    int32_t sampleRate = 0;
    int32_t bitDepth = 0;
    int32_t channels = 0;
    int64_t durationMs = 0;
    int64_t sizeBytes = 0;
    juce::String sha256;
    int64_t createdAtMs = 0;
    int64_t sidecarModifiedMs = 0;
    juce::String transferMethod;
    juce::String singerName;
    std::vector<TakeSyncAnchor> anchors;
    int64_t sidecarMtimeKey = 0;
    bool audioMissing = false;
    bool loadFailed = false;
};

/** The list of stable takes in the recordings folder, newest first.

    This is the library's outer interface: the list, its folder and lock, the rescan
    request and the change messages. The folder scanner that fills the list is not
    part of it yet, so the list stays empty until something publishes takes. */
class TakeLibrary : public juce::ChangeBroadcaster
{
public:
    TakeLibrary();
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

    // Guarded by lock.
    juce::File directory;
    std::atomic<bool> scannedOnce { false };
    std::vector<Take> takes;
    mutable std::recursive_mutex lock;

private:
    void wakeScanner();
};
