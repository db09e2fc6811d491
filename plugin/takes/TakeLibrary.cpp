#include "takes/TakeLibrary.h"

#include "support/OutsideText.h"
#include "takes/TakeSidecar.h"

#include "FileStatus.h"

#include <algorithm>
#include <string>

namespace
{
using Steady = std::chrono::steady_clock;

bool listsDiffer(const std::vector<Take>& before, const std::vector<Take>& after)
{
    if (before.size() != after.size())
        return true;
    for (size_t i = 0; i < before.size(); ++i)
    {
        const auto& a = before[i];
        const auto& b = after[i];
        if (a.takeId != b.takeId || a.audioFile.getFullPathName() != b.audioFile.getFullPathName()
            || a.sidecarMtimeKey != b.sidecarMtimeKey)
            return true;
    }
    return false;
}

/** Whole milliseconds from now to `due`, rounded up, at least 0. */
int millisecondsUntil(Steady::time_point due)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Steady::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}
} // namespace

TakeLibrary::TakeLibrary() : TakeLibrary(defaultDirectory(), [] { return juce::Time::getMillisecondCounter(); }) {}

TakeLibrary::TakeLibrary(const juce::File& folder, Clock counter, int safetyNet)
    : juce::Thread("QuorvinTakeScanner"), directory(folder), clock(std::move(counter)), safetyNetMs(std::max(1, safetyNet))
{
    addListener(&stopWaker);
    startThread();
}

TakeLibrary::~TakeLibrary()
{
    // No listener is called from here on, nor is one being called on another thread.
    changes.close();
    // A scan stops between two files once asked; the library is never destroyed while
    // its scanner still runs, however large the folder.
    signalThreadShouldExit();  // wakes the scanner through stopWaker
    if (! waitForThreadToExit(2000))
        waitForThreadToExit(-1);
    removeListener(&stopWaker);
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
    wake();
}

void TakeLibrary::requestRescan()
{
    scannedOnce.store(false, std::memory_order_release);
    wake();
}

void TakeLibrary::wake()
{
    folderWatch.wake();
}

bool TakeLibrary::sameFolder(const juce::File& folder) const
{
    // Linux file systems tell letter case apart: paths differing only in case are two folders.
    return folder.getFullPathName() == directory.getFullPathName();
}

bool TakeLibrary::affectsList(const std::string& name)
{
    const auto text = OutsideText::fromUtf8(name);  // a name that is not UTF-8 is never a take
    return (text.endsWithIgnoreCase(".json") || text.endsWithIgnoreCase(".wav")) && ! text.containsIgnoreCase(".tmp");
}

void TakeLibrary::run()
{
    const auto fullListingInterval = std::chrono::milliseconds(safetyNetMs) * safetyNetsPerFullListing;
    std::string watched;
    bool watchAgain = true;
    bool listingDue = true;
    auto lastListing = Steady::now();
    while (! threadShouldExit())
    {
        const auto path = getDirectory().getFullPathName().toStdString();
        const auto started = Steady::now();
        if (started - lastListing >= fullListingInterval)
            listingDue = watchAgain = true;  // the folder may also have been replaced unseen
        if (watchAgain || path != watched)
        {
            folderWatch.watch(path);
            watched = path;
            watchAgain = false;
            listingDue = true;
        }
        if (! folderWatch.available())
            listingDue = true;

        scanDirectory(listingDue);
        if (listingDue)
        {
            lastListing = started;
            listingCount.fetch_add(1, std::memory_order_acq_rel);
        }
        scanCount.fetch_add(1, std::memory_order_acq_rel);
        // The period runs from the end of a scan, so a pair first seen in one scan has
        // been unchanged for the whole stability time when the next one looks again.
        listingDue = waitForNextScan(Steady::now(), lastListing, watched, watchAgain);
    }
}

bool TakeLibrary::waitForNextScan(Steady::time_point lastScan, Steady::time_point lastListing, const std::string& folder,
                                  bool& watchAgain)
{
    const auto period = std::chrono::milliseconds(scanPeriodMs);
    const auto safetyNet = std::chrono::milliseconds(safetyNetMs);
    const auto fullListingDue = lastListing + safetyNet * safetyNetsPerFullListing;
    auto safetyNetDue = lastScan + safetyNet;
    bool changed = ! folderWatch.available();
    while (! threadShouldExit())
    {
        const auto now = Steady::now();
        const bool periodOver = now >= lastScan + period;
        if ((changed && periodOver) || now >= fullListingDue)
            return true;
        if (! settling.empty() && periodOver)
            return false;  // only the settling pairs are looked at
        if (now >= safetyNetDue)
        {
            if (folderChangedSinceListing(folder))
                return watchAgain = true;
            safetyNetDue = now + safetyNet;
            continue;
        }

        // Settling pairs and reported changes are looked at once per scan period at most;
        // otherwise nothing is due before the safety net.
        auto due = std::min(safetyNetDue, fullListingDue);
        if (changed || ! settling.empty())
            due = std::min(due, lastScan + period);
        const auto events = folderWatch.wait(millisecondsUntil(due));
        // A wake can arrive with the folder's own news: the watch must move even then.
        if (events.watchChanged)
            watchAgain = changed = true;
        if (events.woken)
            return true;
        if (events.overflow)
            changed = true;
        for (const auto& name : events.names)
            if (! changed && affectsList(name))
                changed = true;
    }
    return false;
}

bool TakeLibrary::folderChangedSinceListing(const std::string& folder) const
{
    return qvplatform::fileStatus(folder) != listedFolderStatus
           || (listedFolderStatus.exists && listedAtMs - listedFolderStatus.modifiedMs < recentChangeMs);
}

void TakeLibrary::scanDirectory(bool list)
{
    juce::File folder;
    {
        const std::lock_guard<std::recursive_mutex> guard(lock);
        folder = directory;
    }
    const auto path = folder.getFullPathName().toStdString();
    if (path != listedFolder)
    {
        listedFolder = path;
        listingKnown = false;
        listing.clear();
        settling.clear();
        list = true;
    }

    // The folder's own status, taken before it is listed: a change after this point
    // shows in it at the safety net's next look.
    const auto folderStatus = qvplatform::fileStatus(path);
    if (list || ! listingKnown || ! folderStatus.exists)
    {
        listedFolderStatus = folderStatus;
        listedAtMs = juce::Time::currentTimeMillis();
    }

    if (path.empty() || ! folderStatus.exists)
    {
        listingKnown = false;
        listing.clear();
        settling.clear();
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
            changes.post();
        return;
    }

    // One listing gives the status of every file, the WAV files' included. Between
    // listings only the pairs still settling are looked at again.
    if (list || ! listingKnown)
    {
        std::vector<qvplatform::DirectoryEntry> entries;
        if (folderStatus.isDirectory)
            qvplatform::listDirectory(path, entries);
        std::unordered_map<std::string, qvplatform::FileStatus> fresh;
        fresh.reserve(entries.size());
        for (auto& entry : entries)
            fresh.emplace(std::move(entry.name), entry.status);
        const bool unchanged = listingKnown && fresh == listing;
        listing = std::move(fresh);
        listingKnown = true;
        // The same files with the same times, nothing settling and no completion owed:
        // the walk below would publish the very same list.
        if (unchanged && settling.empty() && scannedOnce.load(std::memory_order_acquire))
            return;
    }
    else
    {
        for (const auto& pair : settling)
            for (const auto* name : { &pair.sidecarName, &pair.wavName })
            {
                const auto status = qvplatform::fileStatus(path + "/" + *name);
                if (status.exists)
                    listing[*name] = status;
                else
                    listing.erase(*name);
            }
    }

    // Every ".json" regular file, hidden ones included, in ascending order of full path
    // without regard to letter case; walked from the last, so the newest names come first.
    // Only regular files count: a FIFO or device under a take's name would block its reader.
    struct Sidecar
    {
        juce::String order;  // the full path in upper case
        juce::File file;
        int64_t modifiedMs;
    };
    std::vector<Sidecar> sidecars;
    for (const auto& [entryName, status] : listing)
    {
        const auto name = OutsideText::fromUtf8(entryName);  // empty, so skipped, when not UTF-8
        if (status.isRegularFile && name.endsWithIgnoreCase(".json"))
        {
            const auto file = folder.getChildFile(name);
            sidecars.push_back({ file.getFullPathName().toUpperCase(), file, status.modifiedMs });
        }
    }
    // Names equal but for letter case are two takes here; their exact paths break the tie.
    std::sort(sidecars.begin(), sidecars.end(), [](const Sidecar& a, const Sidecar& b) {
        const int order = a.order.compare(b.order);
        return order != 0 ? order < 0 : a.file.getFullPathName().compare(b.file.getFullPathName()) < 0;
    });

    std::vector<Take> listed;
    std::unordered_map<juce::String, FileStability> next;
    next.reserve(sidecars.size());
    std::vector<SettlingPair> stillSettling;
    bool allSettled = true;

    for (auto it = sidecars.rbegin(); it != sidecars.rend(); ++it)
    {
        if (threadShouldExit())
            return;
        const auto& sidecar = it->file;
        const int64_t jsonMs = it->modifiedMs;
        if (sidecar.getFileName().containsIgnoreCase(".tmp"))
            continue;
        const auto wav = sidecar.withFileExtension("wav");
        if (wav.getFileName().containsIgnoreCase(".tmp"))
            continue;
        const auto wavName = wav.getFileName().toStdString();
        const auto wavEntry = listing.find(wavName);
        if (wavEntry == listing.end() || ! wavEntry->second.isRegularFile)
            continue;
        const int64_t wavMs = wavEntry->second.modifiedMs;

        const auto key = sidecar.getFullPathName();
        bool settled = false;
        FileStability entry;
        if (auto node = stability.extract(key); ! node.empty())
            entry = std::move(node.mapped());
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
        else
        {
            stillSettling.push_back({ sidecar.getFileName().toStdString(), wavName });
            if (entry.parsed)
                listed.push_back(entry.take);
            else
                allSettled = false;
        }
        next.emplace(key, std::move(entry));
    }

    stability = std::move(next);
    settling = std::move(stillSettling);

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
        changes.post();
}
