/*
 * Hands audio and the host timeline from the audio thread to a reader outside this class through a
 * locked, memory-mapped file. The constructor names the file and starts a thread; run() creates
 * the block and publishes its pointer, and feed() writes nothing until that pointer is set.
 * Settings travel through atomics: the setters store them, run() copies them into the block, and
 * feed() reads the switch and the stamp directly. The slots form a ring in which feed() advances
 * writeIndex and checks readIndex for room. Teardown runs in a fixed order: thread, pointer,
 * mapping, file name, lock.
 */
#include "remote/MusicCueTap.h"

#include "MusicCueIPC.h"
#include "PrivateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace
{
/** 32 lower-case hexadecimal digits of a new version-4 UUID from the system's secure source. */
juce::String newBlockId()
{
    uint8_t bytes[16] = {};
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from filled until all 16 are there.
    while (filled < sizeof bytes)
    {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got > 0)
            filled += static_cast<size_t>(got);
        else if (errno != EINTR)
            break;
    }
    if (filled < sizeof bytes)
    {
        // The kernel's source is unavailable only on a broken system; the name must still be unique.
        const juce::Uuid fallback;
        std::memcpy(bytes, fallback.getRawData(), sizeof bytes);
    }
    // Byte 6 takes the version nibble 4 and byte 8 the variant bits 10: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    return juce::String::toHexString(bytes, static_cast<int>(sizeof bytes), 0).toLowerCase();
}

/** A block file of ours that has been complete long enough, or was never completed and is old. */
bool isFinishedOrOld(int fd, const struct stat& st)
{
    // createBlock() sets the size before it initialises the contents, so a file of full size
    // without the magic still counts as half-made and falls to the age test below.
    if (st.st_size == static_cast<off_t>(CueIPC::kFileBytes))
    {
        char head[8] = {};
        if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)
            && std::memcmp(head, CueIPC::kMagic, sizeof CueIPC::kMagic) == 0)
            return true;
    }
    // A tap locks its file right after creating it; an unlocked half-made file older than
    // this belongs to a process that died while creating it.
    return std::time(nullptr) - st.st_mtime > 60;
}

constexpr double kMinRate = 8000.0;
constexpr double kMaxRate = 192000.0;
} // namespace

int64_t MusicCueTap::systemWallClockMs()
{
    struct timeval now = {};
    ::gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_usec) / 1000;
}

MusicCueTap::MusicCueTap(const juce::File& folder, WallClock clock)
    : juce::Thread("QuorvinCueIPC"),
      cueFile(folder.getChildFile(juce::String(CueIPC::kFilePrefix) + newBlockId())),
      wallClock(std::move(clock))
{
    // Started in the body, once the members are initialised, because run() may begin at once.
    startThread();
}

MusicCueTap::~MusicCueTap()
{
    // The thread must be gone before the unmap below, since run() writes to the block until it
    // leaves. notify() cuts its wait short, and -1 waits for it without a time limit.
    signalThreadShouldExit();
    notify();
    stopThread(-1);
    // Clearing the pointer stops later feed() calls but does not wait for one under way, so the
    // audio callbacks must have ended before the tap is destroyed.
    block.store(nullptr, std::memory_order_release);
    mapping.unmap();
    // unlink removes a symbolic link put in the file's place, never its target.
    ::unlink(cueFile.getFullPathName().toRawUTF8());
    // Closed last: the lock goes with the descriptor, and until then it keeps another tap's sweep
    // away from the file.
    if (lockFd >= 0)
        ::close(lockFd);
}

bool MusicCueTap::isBlockFileName(const juce::String& name)
{
    const juce::String prefix(CueIPC::kFilePrefix);
    if (! name.startsWith(prefix) || name.length() != prefix.length() + 32)
        return false;
    return name.substring(prefix.length()).containsOnly("0123456789abcdef");
}

void MusicCueTap::setEnabled(bool on)
{
    // The stamp is stored before the switch, so a feed() that sees the cue on also sees this stamp
    // and starts a new generation. Switching off keeps the old stamp.
    if (on)
        enableStampMs.store(wallClock(), std::memory_order_release);
    enabled.store(on, std::memory_order_release);
    notify();
}

void MusicCueTap::setGainDb(float db)
{
    // Clamping would let a NaN through, so a value that is not finite becomes 0 dB first, which is
    // a gain of 1.
    const float held = std::clamp(std::isfinite(db) ? db : 0.0f, -60.0f, 6.0f);
    gain.store(held <= -100.0f ? 0.0f : std::pow(10.0f, held / 20.0f), std::memory_order_release);
}

void MusicCueTap::removeAbandonedBlocks(const std::string& folder) const
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const std::string own = cueFile.getFileName().toStdString();
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name == own || ! isBlockFileName(juce::String(name)))
            continue;
        const std::string path = folder + "/" + name;
        struct stat seen = {};
        // lstat looks at the entry itself, so symbolic links, folders and other users' files are
        // passed over before anything is opened.
        if (::lstat(path.c_str(), &seen) != 0 || ! S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid())
            continue;
        // The entry may have been replaced since lstat: O_NOFOLLOW refuses a link, and O_NONBLOCK
        // keeps the open from hanging on a pipe.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened = {};
        // A tap that lives holds the lock; only a block nobody holds is abandoned.
        if (::fstat(fd, &opened) == 0 && privatefiles::isSameFile(opened, seen)
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && isFinishedOrOld(fd, opened))
        {
            // unlink works on the path, not on the locked descriptor, so the path is checked once
            // more to still name the file that was examined.
            struct stat again = {};
            if (::lstat(path.c_str(), &again) == 0 && privatefiles::isSameFile(again, opened))
                ::unlink(path.c_str());
        }
        ::close(fd);
    }
    ::closedir(dir);
}

bool MusicCueTap::createBlock()
{
    const std::string path = cueFile.getFullPathName().toStdString();
    const std::string folder = cueFile.getParentDirectory().getFullPathName().toStdString();

    // The folder is made private as it is created, or made private again when it is ours
    // with another mode: the engine refuses one of any other mode.
    cueFile.getParentDirectory().getParentDirectory().createDirectory();
    if (! privatefiles::makeOurFolder(folder, privatefiles::ExistingMode::makePrivate))
        return false;

    removeAbandonedBlocks(folder);

    struct stat created = {};
    const int fd = privatefiles::openOurFile(path, O_RDWR | O_CREAT | O_EXCL, created);
    if (fd < 0)
        return false;
    // Kept in the member at once, so that the destructor closes it whichever step below fails.
    lockFd = fd;
    // Another tap checking this file holds the lock only for a moment; the lock is taken
    // without blocking and tried again, so the thread can still be told to stop meanwhile.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (threadShouldExit())
            return false;
        wait(lockRetryMs);
    }
    // The file gets its full length before it is mapped, because touching a mapped page beyond the
    // end of a file raises SIGBUS.
    if (::ftruncate(fd, static_cast<off_t>(CueIPC::kFileBytes)) != 0)
        return false;
    if (! mapping.map(fd, CueIPC::kFileBytes))
        return false;

    auto* data = static_cast<CueIPC::SharedData*>(mapping.data());
    // Contents first, pointer second: the release store pairs with the acquire load in feed(),
    // which therefore never sees a block that is not initialised.
    CueIPC::initialise(*data);
    block.store(data, std::memory_order_release);
    return true;
}

void MusicCueTap::run()
{
    const bool made = createBlock();
    attempted.store(true, std::memory_order_release);
    // After a failure the thread ends and block stays null, so feed() returns early for the life
    // of the tap.
    if (! made)
        return;
    CueIPC::SharedData& data = *block.load(std::memory_order_acquire);
    while (! threadShouldExit())
    {
        CueIPC::storeRelease(data.gain, gain.load(std::memory_order_acquire));
        CueIPC::storeRelease(data.enableStampMs, static_cast<uint64_t>(enableStampMs.load(std::memory_order_acquire)));
        CueIPC::storeRelease(data.active, static_cast<uint8_t>(enabled.load(std::memory_order_acquire) ? 1 : 0));
        // setEnabled() ends this wait early through notify(); a new gain is picked up at the next
        // pass.
        wait(refreshMs);
    }
    // The mapping is still valid here, because the destructor unmaps only after this thread has
    // ended.
    CueIPC::storeRelease(data.active, static_cast<uint8_t>(0));
}

void MusicCueTap::feed(const juce::AudioBuffer<float>& buffer,
                       const juce::Optional<juce::AudioPlayHead::PositionInfo>& position, double sr) noexcept
{
    if (! enabled.load(std::memory_order_acquire))
        return;
    CueIPC::SharedData* data = block.load(std::memory_order_acquire);
    const int n = buffer.getNumSamples();
    const int ch = buffer.getNumChannels();
    // The rate test is written as a negated range so that a NaN, which fails both comparisons, is
    // refused too.
    if (data == nullptr || ! (sr >= kMinRate && sr <= kMaxRate) || ch < 1)
        return;

    const bool hasInfo = position.hasValue();
    const bool playing = hasInfo && position->getIsPlaying();
    // -1 stands for an unknown position; a negative time from the host is treated the same way
    // further down.
    int64_t pos = -1;
    if (hasInfo)
        if (const auto samples = position->getTimeInSamples())
            pos = *samples;
    const int64_t stamp = enableStampMs.load(std::memory_order_acquire);

    // A new generation marks a break in the stream: play or stop, a jump, another rate or a fresh
    // enable stamp. Positions are compared only when both are known.
    if (playing != lastIsPlaying || (pos >= 0 && lastSongSamples >= 0 && pos != lastSongSamples) || sr != lastSampleRate
        || stamp != lastEnableStamp)
        ++generation;
    lastSampleRate = sr;
    lastEnableStamp = stamp;
    lastIsPlaying = playing;
    // Holds the position expected next: playing at 1000 with 512 samples gives 1512, so a
    // following buffer at 1512 is continuous and one at 1600 is a jump. While stopped, the
    // position is expected to stay put.
    lastSongSamples = pos < 0 ? -1 : (playing ? pos + n : pos);

    double bpm = 120.0;
    double base = 0.0;
    if (hasInfo)
    {
        if (const auto tempo = position->getBpm())
            bpm = std::isfinite(*tempo) ? std::clamp(*tempo, 1.0, 1000.0) : 120.0;
        if (const auto ppq = position->getPpqPosition())
            base = *ppq;
    }

    const float* left = buffer.getReadPointer(0);
    // A mono buffer feeds both sides of the stereo slot; channels beyond the second are not read.
    const float* right = ch > 1 ? buffer.getReadPointer(1) : left;
    for (int s = 0; s < n; s += CueIPC::kMaxFramesPerSlot)
    {
        // A relaxed load is enough, as feed() itself is what advances writeIndex.
        const uint64_t w = std::atomic_ref<uint64_t>(data->writeIndex).load(std::memory_order_relaxed);
        const uint64_t r = CueIPC::loadAcquire(data->readIndex);
        // The indices run on without wrapping to the slot count, so w - r is the number of unread
        // slots. When the ring is full this piece is dropped rather than waited for, and the new
        // generation tells the next slot's reader of the gap.
        if (w - r >= static_cast<uint64_t>(CueIPC::kSlotCount))
        {
            CueIPC::addDroppedBlock(*data);
            ++generation;
            continue;
        }

        CueIPC::Slot& slot = data->slots[w % CueIPC::kSlotCount];
        const int frames = std::min(n - s, CueIPC::kMaxFramesPerSlot);
        slot.songSamples = pos < 0 ? -1 : (playing ? pos + s : pos);
        slot.frames = frames;
        slot.sampleRate = sr;
        slot.isPlaying = playing ? 1 : 0;
        slot.positionValid = pos >= 0 ? 1 : 0;
        slot.generation = generation;
        slot.bpm = bpm;
        // Each later piece of a buffer gets its own musical position: at 48 kHz and 120 bpm, s =
        // 480 is 0.01 s and adds 0.02 quarter notes.
        const double ppq = playing ? base + (static_cast<double>(s) / sr) * bpm / 60.0 : base;
        slot.ppq = std::isfinite(ppq) ? ppq : 0.0;
        float* out = slot.samples;
        for (int i = 0; i < frames; ++i)
        {
            out[2 * i] = left[s + i];
            out[2 * i + 1] = right[s + i];
        }
        // Advanced last with release, so a reader that sees the new index also sees the whole
        // slot.
        CueIPC::storeRelease(data->writeIndex, w + 1);
    }
}
