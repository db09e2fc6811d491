/*
 * Keeps a list of finished takes up to date by scanning a folder on its own thread. A scan copies
 * the folder path under the lock, does its disk work without it, then locks again to publish,
 * dropping the result if the folder changed meanwhile. The stability cache carries file times and
 * parsed sidecars from one scan to the next and is used by the scanner thread alone. Other threads
 * set the folder or clear scannedOnce, then wake the scanner with notify().
 */
#include "core/TakeLibrary.h"

#include "core/TakeSidecar.h"

#include "FileStatus.h"

#include <algorithm>
#include <string>

namespace
{
// Compares position by position, so a new order counts as a change. A difference in any other
// field of a take goes unnoticed here.
bool listsDiffer(const std::vector<Take>& before, const std::vector<Take>& after)
{
    if (before.size() != after.size())
        return true;
    for (size_t i = 0; i < before.size(); ++i)
    {
        const auto& a = before[i];
        const auto& b = after[i];
        if (a.takeId != b.takeId || ! a.audioFile.getFullPathName().equalsIgnoreCase(b.audioFile.getFullPathName())
            || a.sidecarMtimeKey != b.sidecarMtimeKey)
            return true;
    }
    return false;
}
} // namespace

TakeLibrary::TakeLibrary() : TakeLibrary(defaultDirectory(), [] { return juce::Time::getMillisecondCounter(); }) {}

TakeLibrary::TakeLibrary(const juce::File& folder, Clock counter)
    : juce::Thread("QuorvinTakeScanner"), directory(folder), clock(std::move(counter))
{
    startThread();
}

TakeLibrary::~TakeLibrary()
{
    // A scan stops between two files once asked; the library is never destroyed while
    // its scanner still runs, however large the folder.
    signalThreadShouldExit();
    notify();
    if (! waitForThreadToExit(2000))
        waitForThreadToExit(-1);
}

juce::File TakeLibrary::defaultDirectory()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("Music").getChildFile("Quorvin/Recordings");
}

std::vector<Take> TakeLibrary::getTakes() const
{
    const std::lock_guard<std::recursive_mutex> guard(lock);
    return takes;
}

juce::File TakeLibrary::getDirectory() const
{
    const std::lock_guard<std::recursive_mutex> guard(lock);
    return directory;
}

void TakeLibrary::setDirectory(const juce::File& folder)
{
    {
        const std::lock_guard<std::recursive_mutex> guard(lock);
        if (sameFolder(folder))
            return;
        // Folder and flag change under one lock, so a scan of the old folder cannot set the flag
        // for the new one: it finds the mismatch when it locks to publish.
        directory = folder;
        scannedOnce.store(false, std::memory_order_release);
    }
    notify();
}

// Clearing the flag makes the next complete scan send a message even if the list is the same. The
// cache stays, so unchanged sidecars are not read again.
void TakeLibrary::requestRescan()
{
    scannedOnce.store(false, std::memory_order_release);
    notify();
}

// Reads directory, so the caller must hold the lock.
bool TakeLibrary::sameFolder(const juce::File& folder) const
{
    return folder.getFullPathName().equalsIgnoreCase(directory.getFullPathName());
}

void TakeLibrary::run()
{
    while (! threadShouldExit())
    {
        scanDirectory();
        scanCount.fetch_add(1, std::memory_order_acq_rel);
        // notify() ends this wait early; one that arrives during a scan makes the next wait return
        // at once, so the request is not lost.
        wait(scanPeriodMs);
    }
}

void TakeLibrary::scanDirectory()
{
    juce::File folder;
    {
        const std::lock_guard<std::recursive_mutex> guard(lock);
        folder = directory;
    }

    if (folder.getFullPathName().isEmpty() || ! qvplatform::fileStatus(folder.getFullPathName().toStdString()).exists)
    {
        bool notifyListeners = false;
        {
            const std::lock_guard<std::recursive_mutex> guard(lock);
            if (! sameFolder(folder))
                return;
            const bool hadTakes = ! takes.empty();
            takes.clear();
            const bool wasScanned = scannedOnce.exchange(true, std::memory_order_acq_rel);
            // An empty path or missing folder counts as a complete scan, but repeated scans of it
            // stay silent once the list is empty and the flag is set.
            notifyListeners = hadTakes || ! wasScanned;
        }
        if (notifyListeners)
            sendChangeMessage();
        return;
    }

    // Every ".json" file, hidden ones included, in ascending order of full path without
    // regard to letter case; walked from the last, so the newest names come first. One
    // listing gives the status of every file, the WAV files' included.
    std::vector<qvplatform::DirectoryEntry> entries;
    if (qvplatform::fileStatus(folder.getFullPathName().toStdString()).isDirectory)
        qvplatform::listDirectory(folder.getFullPathName().toStdString(), entries);
    std::unordered_map<std::string, qvplatform::FileStatus> byName;
    byName.reserve(entries.size());
    struct Sidecar
    {
        juce::String order;  // the full path in upper case
        juce::File file;
        int64_t modifiedMs;
    };
    std::vector<Sidecar> sidecars;
    for (const auto& entry : entries)
    {
        byName.emplace(entry.name, entry.status);
        const auto name = juce::String::fromUTF8(entry.name.c_str());
        if (entry.status.exists && ! entry.status.isDirectory && name.endsWithIgnoreCase(".json"))
        {
            const auto file = folder.getChildFile(name);
            sidecars.push_back({ file.getFullPathName().toUpperCase(), file, entry.status.modifiedMs });
        }
    }
    std::sort(sidecars.begin(), sidecars.end(), [](const Sidecar& a, const Sidecar& b) { return a.order.compare(b.order) < 0; });

    std::vector<Take> listed;
    std::unordered_map<juce::String, FileStability> next;
    next.reserve(sidecars.size());
    bool allSettled = true;

    for (auto it = sidecars.rbegin(); it != sidecars.rend(); ++it)
    {
        // Leaves without publishing; the list from the last finished scan stays.
        if (threadShouldExit())
            return;
        const auto& sidecar = it->file;
        const int64_t jsonMs = it->modifiedMs;
        if (sidecar.getFileName().containsIgnoreCase(".tmp"))
            continue;
        const auto wav = sidecar.withFileExtension("wav");
        if (wav.getFileName().containsIgnoreCase(".tmp"))
            continue;
        const auto wavEntry = byName.find(wav.getFileName().toStdString());
        if (wavEntry == byName.end() || ! wavEntry->second.exists || wavEntry->second.isDirectory)
            continue;
        const int64_t wavMs = wavEntry->second.modifiedMs;

        const auto key = sidecar.getFullPathName();
        bool settled = false;
        FileStability entry;
        // The entry moves out of the old map and into next further down. Entries not moved vanish
        // when stability is replaced, so deleted files are forgotten.
        if (auto node = stability.extract(key); ! node.empty())
            entry = std::move(node.mapped());
        const uint32_t now = clock();
        // A zero start time marks a pair not seen before. A change to either file restarts the
        // wait: a pair last changed at clock 1000 is still unsettled at 1499 and settles at 1500.
        if (entry.unchangedSinceMs == 0 || entry.jsonModifiedMs != jsonMs || entry.wavModifiedMs != wavMs)
        {
            entry.jsonModifiedMs = jsonMs;
            entry.wavModifiedMs = wavMs;
            entry.unchangedSinceMs = now;
        }
        else if (elapsedMs(now, entry.unchangedSinceMs) >= stableMs)
        {
            settled = true;
            // The cached take came from an older sidecar, so it must be read again. A change to
            // the WAV file alone restarts the wait but keeps the parsed take.
            if (entry.parsed && entry.take.sidecarMtimeKey != entry.jsonModifiedMs)
                entry.parsed = false;
        }

        if (settled)
        {
            if (! entry.parsed)
            {
                entry.take = TakeSidecar::read(sidecar, wav);
                entry.take.sidecarMtimeKey = entry.jsonModifiedMs;
                entry.parsed = true;
            }
            // A take without audio is left out of the list, yet does not hold back the first
            // completion.
            if (! entry.take.audioMissing)
                listed.push_back(entry.take);
        }
        else if (entry.parsed)
        {
            // A known take whose files are changing again stays listed with its earlier content,
            // so it does not flicker out while being rewritten.
            listed.push_back(entry.take);
        }
        else
        {
            // A new take still waiting keeps scannedOnce false, so completion is reported once the
            // pairs found have settled or were listed before.
            allSettled = false;
        }
        next.emplace(key, std::move(entry));
    }

    stability = std::move(next);

    bool notifyListeners = false;
    {
        const std::lock_guard<std::recursive_mutex> guard(lock);
        if (! sameFolder(folder))
            return;
        bool firstCompletion = false;
        if (allSettled)
            firstCompletion = ! scannedOnce.exchange(true, std::memory_order_acq_rel);
        // The comparison has to come before the move, which overwrites the old list.
        const bool changed = listsDiffer(takes, listed);
        takes = std::move(listed);
        notifyListeners = changed || firstCompletion;
    }
    // Sent after the lock is released, so it is not held while the message is posted.
    if (notifyListeners)
        sendChangeMessage();
}
