/*
 * Looks for the ring file on a thread of its own, maps it once it passes the checks, and publishes
 * the address through an atomic pointer that other threads read without a lock. Each pass ends
 * early while the published mapping still belongs to the file at the path. When the file is
 * replaced, the new address is published first and the old mapping is kept until the audio thread
 * and the views have both moved on. The status methods examine the file for themselves on the
 * calling thread.
 */
#include "livemic/LiveMicRingReader.h"

#include "LiveMicIPC.h"
#include "PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace
{
using LiveMicIPC::SharedData;

bool hasRingIdentity(const SharedData& ring) noexcept
{
    // The sample rate is left out, so a ring with another rate can still be mapped and reported as
    // a mismatch.
    return std::memcmp(ring.magic, LiveMicIPC::kMagic, sizeof ring.magic) == 0 && ring.version == LiveMicIPC::kVersion;
}

bool isPlayable(const SharedData& ring) noexcept
{
    return hasRingIdentity(ring) && ring.sampleRate.load(std::memory_order_acquire) == LiveMicIPC::kSampleRate;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // "a/ring" gives "a" and a bare name gives "."; keeping at least one character makes "/ring"
    // give "/" and not an empty path.
    return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<size_t>(slash, 1));
}

/** Closes a descriptor when it goes out of scope. */
struct Descriptor
{
    int fd;
    ~Descriptor()
    {
        // A failed open leaves a negative number, which must not be closed.
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

LiveMicRingReader::LiveMicRingReader(juce::File file, Timing readerTiming) : ringFile(std::move(file)), timing(readerTiming)
{
    // Started in the body, when all members are constructed, because the loop uses them at once.
    readerThread = std::thread([this] { readerLoop(); });
}

LiveMicRingReader::~LiveMicRingReader()
{
    {
        // Set under the mutex, so the loop cannot test the flag, miss the notify and then go to
        // sleep.
        const std::lock_guard<std::mutex> lock(readerMutex);
        stopReader = true;
    }
    readerWake.notify_all();
    // After the join no pass can publish again. The epochs are not consulted below, so every user
    // of the header must have finished before destruction.
    readerThread.join();
    header.store(nullptr, std::memory_order_release);
    retiredMappings.clear();
    currentMapping.reset();
}

bool LiveMicRingReader::plays(const SharedData* ring) noexcept
{
    // Only the lowest bit counts: a flag of 3 is active, 2 is not.
    return ring != nullptr && isPlayable(*ring) && (ring->activeFlag.load(std::memory_order_acquire) & 1) != 0;
}

bool LiveMicRingReader::isRingActive() noexcept
{
    // The scope has to span both the load and the flag's read, since it is what keeps a replaced
    // mapping from being released in between.
    const ThreadEpoch::Scope inUse(audioEpoch);
    const auto* ring = inUse.load(header);
    return ring != nullptr && (ring->activeFlag.load(std::memory_order_acquire) & 1) != 0;
}

//==============================================================================
// Reader thread

void LiveMicRingReader::readerLoop()
{
    std::unique_lock<std::mutex> lock(readerMutex);
    while (! stopReader)
    {
        // The pass works on files, so it runs without the mutex and does not hold up the
        // destructor.
        lock.unlock();
        readerPass();
        readerPasses.fetch_add(1, std::memory_order_acq_rel);
        lock.lock();
        // A stop during the pass sent its notify before the wait began; without this test the
        // thread would sleep a whole poll first.
        if (stopReader)
            break;
        // Any notify ends the wait early, so the editor and prepareToPlay need not take the mutex.
        readerWake.wait_for(lock, std::chrono::milliseconds(timing.pollMs));
    }
}

bool LiveMicRingReader::publishedHeaderIsCurrent(uint64_t device, uint64_t inode) const
{
    const auto* published = header.load(std::memory_order_acquire);
    // A file put in the old one's place has another inode, and a header that no longer reads as
    // playable also sends the pass on to map again.
    return published != nullptr && device == mappedDevice && inode == mappedInode && isPlayable(*published);
}

void LiveMicRingReader::readerPass()
{
    // A replaced mapping goes once the audio thread has left the block it may have been
    // reading it in and every view that may have loaded it has ended.
    std::erase_if(retiredMappings, [&](const RetiredMapping& r) {
        return audioEpoch.hasMovedOn(r.audioStamp) && viewEpoch.hasMovedOn(r.viewStamp);
    });

    const std::string path = ringFile.getFullPathName().toStdString();
    if (path.empty())
        return;
    struct stat seen = {};
    if (! privatefiles::statOurFile(path, seen))
        return;
    if (! privatefiles::isOurFolder(folderOf(path)))
        return;
    // Examined again after the folder's check, so that the device and inode used below date from
    // after it.
    if (! privatefiles::statOurFile(path, seen))
        return;
    const auto device = static_cast<uint64_t>(seen.st_dev);
    const auto inode = static_cast<uint64_t>(seen.st_ino);
    if (publishedHeaderIsCurrent(device, inode))
        return;
    // A file of another size is left for a later pass. Like the other early returns, this leaves
    // the published header as it was.
    if (seen.st_size != static_cast<off_t>(ringFileBytes))
        return;

    // Everything is checked again on the descriptor that is mapped, so that a file swapped
    // in after the lstat is never the one mapped.
    struct stat opened = {};
    Descriptor file { privatefiles::openOurFile(path, O_RDWR, opened, &seen) };
    if (file.fd < 0 || opened.st_size != static_cast<off_t>(ringFileBytes))
        return;

    auto mapping = std::make_unique<SharedFileMapping>();
    if (! mapping->map(file.fd, static_cast<size_t>(ringFileBytes)))
        return;
    if (! hasRingIdentity(*static_cast<const SharedData*>(mapping->data())))
        return;

    // The new address must be out before the old mapping is stamped: with the stamp first, a
    // reader could still pick up the old address after the epoch had moved past it.
    header.store(static_cast<SharedData*>(mapping->data()), std::memory_order_seq_cst);
    if (currentMapping != nullptr)
        retiredMappings.push_back({ audioEpoch.stamp(), viewEpoch.stamp(), std::move(currentMapping) });
    currentMapping = std::move(mapping);
    mappedDevice = device;
    mappedInode = inode;
}

//==============================================================================
// Message thread

int64_t LiveMicRingReader::getIpcFileSize() const
{
    const auto path = ringFile.getFullPathName();
    struct stat info = {};
    // stat follows a symbolic link, so the size is the target's.
    if (path.isEmpty() || ::stat(path.toRawUTF8(), &info) != 0 || S_ISDIR(info.st_mode))
        return 0;
    return static_cast<int64_t>(info.st_size);
}

juce::String LiveMicRingReader::getSharedMemoryStatusText() const
{
    const auto path = ringFile.getFullPathName();
    struct stat info = {};
    if (path.isEmpty() || ::stat(path.toRawUTF8(), &info) != 0 || S_ISDIR(info.st_mode))
        return "IPC missing";
    if (static_cast<int64_t>(info.st_size) != ringFileBytes)
        return "IPC size mismatch";
    // Held until the return, so the mapping cannot be released while its fields are read. After a
    // replacement these may still be the old file's, until a pass maps the new one.
    const HeaderView view(*this);
    const auto* ring = view.get();
    if (ring == nullptr)
        return "IPC unmapped";
    if (std::memcmp(ring->magic, LiveMicIPC::kMagic, sizeof ring->magic) != 0)
        return "IPC magic mismatch";
    if (ring->version != LiveMicIPC::kVersion)
        return "IPC version mismatch";
    if (ring->sampleRate.load(std::memory_order_acquire) != LiveMicIPC::kSampleRate)
        return "IPC sample-rate mismatch";
    // Says nothing of activeFlag: a ring with no session streaming is also ready.
    return "IPC ready";
}
