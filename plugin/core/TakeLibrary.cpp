#include "core/TakeLibrary.h"

#include "core/TakeSidecar.h"

#include <algorithm>

namespace
{
int64_t modificationMs(const juce::File& file)
{
    return file.getLastModificationTime().toMilliseconds();
}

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
        directory = folder;
        scannedOnce.store(false, std::memory_order_release);
    }
    notify();
}

void TakeLibrary::requestRescan()
{
    scannedOnce.store(false, std::memory_order_release);
    notify();
}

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

    if (folder.getFullPathName().isEmpty() || ! folder.exists())
    {
        bool notifyListeners = false;
        {
            const std::lock_guard<std::recursive_mutex> guard(lock);
            if (! sameFolder(folder))
                return;
            const bool hadTakes = ! takes.empty();
            takes.clear();
            const bool wasScanned = scannedOnce.exchange(true, std::memory_order_acq_rel);
            notifyListeners = hadTakes || ! wasScanned;
        }
        if (notifyListeners)
            sendChangeMessage();
        return;
    }

    // Every ".json" file, hidden ones included, in ascending order of full path without
    // regard to letter case; walked from the last, so the newest names come first.
    std::vector<juce::File> sidecars;
    if (folder.isDirectory())
    {
        for (const auto& entry : juce::RangedDirectoryIterator(folder, false, "*", juce::File::findFiles))
        {
            const auto& file = entry.getFile();
            if (file.getFileName().endsWithIgnoreCase(".json"))
                sidecars.push_back(file);
        }
    }
    std::sort(sidecars.begin(), sidecars.end(), [](const juce::File& a, const juce::File& b) {
        return a.getFullPathName().compareIgnoreCase(b.getFullPathName()) < 0;
    });

    std::vector<Take> listed;
    std::unordered_map<juce::String, FileStability> next;
    next.reserve(sidecars.size());
    bool allSettled = true;

    for (auto it = sidecars.rbegin(); it != sidecars.rend(); ++it)
    {
        if (threadShouldExit())
            return;
        const auto& sidecar = *it;
        if (sidecar.getFileName().containsIgnoreCase(".tmp"))
            continue;
        const auto wav = sidecar.withFileExtension("wav");
        if (wav.getFileName().containsIgnoreCase(".tmp") || ! wav.existsAsFile())
            continue;

        const auto key = sidecar.getFullPathName();
        bool settled = false;
        FileStability entry;
        if (const auto found = stability.find(key); found != stability.end())
            entry = found->second;
        if (sidecar.existsAsFile())
        {
            const int64_t jsonMs = modificationMs(sidecar);
            const int64_t wavMs = modificationMs(wav);
            const uint32_t now = clock();
            if (entry.unchangedSinceMs == 0 || entry.jsonModifiedMs != jsonMs || entry.wavModifiedMs != wavMs)
            {
                entry.jsonModifiedMs = jsonMs;
                entry.wavModifiedMs = wavMs;
                entry.unchangedSinceMs = now;
            }
            else if (elapsedMs(now, entry.unchangedSinceMs) >= stableMs)
            {
                settled = true;
                if (entry.parsed && entry.take.sidecarMtimeKey != entry.jsonModifiedMs)
                    entry.parsed = false;
            }
        }

        if (settled)
        {
            if (! entry.parsed)
            {
                entry.take = TakeSidecar::read(sidecar, wav);
                entry.take.sidecarMtimeKey = entry.jsonModifiedMs;
                entry.parsed = true;
            }
            if (! entry.take.audioMissing)
                listed.push_back(entry.take);
        }
        else if (entry.parsed)
        {
            listed.push_back(entry.take);
        }
        else
        {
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
        const bool changed = listsDiffer(takes, listed);
        takes = std::move(listed);
        notifyListeners = changed || firstCompletion;
    }
    if (notifyListeners)
        sendChangeMessage();
}
