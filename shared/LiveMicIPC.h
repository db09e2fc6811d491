#pragma once

// The Live Mic ring shared by the engine and the plug-in: where it lives and its exact
// byte layout (QVLM version 3). Both deliverables overlay SharedData on the same
// mapped file, so nothing here may depend on either side's own types.

#include "PrivateFiles.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

namespace LiveMicIPC
{
/** The private folder of the ring and the cue blocks for user uid. It lives in memory, never
    on disk (a store into a mapped file on disk can stall on writeback), in a place the user
    owns: "<runUser>/<uid>/quorvin" when <runUser>/<uid> is the user's runtime folder (a
    private folder of uid, see PrivateFiles.h: a directory, not a symbolic link), otherwise
    "<shm>/quorvin-<uid>". Both sides compute it from the user id alone, so the engine and
    every plug-in instance of that user name the same folder. Creates nothing; whoever
    creates or maps something there still checks the folder's owner and mode. */
inline std::string folderPathFor(uid_t uid, const std::string& runUser = "/run/user", const std::string& shm = "/dev/shm")
{
    const std::string id = std::to_string(static_cast<unsigned long long>(uid));
    const std::string runtime = runUser + "/" + id;
    struct stat info {};
    if (::lstat(runtime.c_str(), &info) == 0 && privatefiles::isPrivateFolder(info, uid))
        return runtime + "/quorvin";
    return shm + "/quorvin-" + id;
}

/** The private folder of the effective user, whom the private-file rule names (see folderPathFor). */
inline std::string folderPath()
{
    return folderPathFor(::geteuid());
}

/** The ring file's location; builds the path only and creates nothing. */
inline juce::File file()
{
    return juce::File(juce::String(folderPath())).getChildFile("LiveMicRingBuffer");
}

constexpr char kMagic[4] = { 'Q', 'V', 'L', 'M' };
constexpr uint32_t kVersion = 3;
constexpr uint32_t kSampleRate = 48000;
constexpr uint32_t kChannels = 1;
constexpr uint32_t kCapacityFrames = 48000;
constexpr size_t kHeaderSize = 240;
constexpr size_t kFileSize = kHeaderSize + kCapacityFrames * sizeof(float); // 192240
constexpr size_t kRouteBytes = 32;

/** The ring as it lies in the file. Fields that are published or counted across the two
    processes are lock-free atomics of their own width; the rest are plain. writeIndex and
    readIndex are frame counts since the session started: frame n lives in samples[n % 48000].
    The engine stores the samples, then publishes them with a release store of writeIndex;
    counters only ever grow by atomic fetch-add, so both sides may count the same field. */
struct SharedData
{
    char magic[4];                                          // "QVLM"
    uint32_t version;                                       // 3
    std::atomic<uint64_t> generation;                       // session generation
    std::atomic<uint32_t> sampleRate;                       // 48000
    std::atomic<uint32_t> channels;                         // 1
    std::atomic<uint32_t> reserved;                         // written 0
    uint32_t capacityFrames;                                // 48000
    std::atomic<uint8_t> activeFlag;                        // bit 0: a session feeds the ring
    uint8_t padding[7];
    std::atomic<uint64_t> writeIndex;                       // engine
    std::atomic<uint64_t> readIndex;                        // plug-in; the engine when it trims
    std::atomic<uint64_t> droppedFrames;                    // engine, counter
    std::atomic<uint64_t> overrunCount;                     // engine, counter
    std::atomic<uint64_t> underrunCount;                    // plug-in, counter
    std::atomic<uint64_t> framesWritten;                    // engine, equals writeIndex
    std::atomic<uint64_t> framesRead;                       // plug-in, counter
    std::atomic<uint64_t> packetsReceived;                  // engine, counter
    std::atomic<uint64_t> bytesReceived;                    // engine, counter
    std::atomic<uint64_t> lastWriteMs;                      // steady clock
    std::atomic<float> currentRmsDb;                        // dBFS, -100 for silence
    std::atomic<uint32_t> packetDurationMs;
    std::atomic<uint32_t> targetFrames;
    std::atomic<uint32_t> pluginSafetyFrames;
    std::atomic<uint32_t> pluginBufferFillMs;               // plug-in
    std::atomic<uint32_t> hostBlockSize;                    // plug-in
    std::atomic<uint32_t> hostSampleRate;                   // plug-in
    uint32_t reserved2;                                     // never written
    std::atomic<uint64_t> latencyTrimCount;                 // both sides, counter
    std::atomic<uint64_t> lastReadMs;                       // plug-in, steady clock, 0 = never
    std::atomic<uint64_t> sharedMemoryWriteTimestampNs;     // steady clock; see kStampBeingWritten
    std::atomic<uint64_t> packetReceivedTimestampNs;        // steady clock, relaxed
    std::atomic<uint64_t> androidCaptureTimestampNs;        // phone's clock, relaxed
    std::atomic<uint64_t> androidPacketCreatedTimestampNs;  // phone's clock, relaxed
    std::atomic<uint64_t> androidPacketSentTimestampNs;     // phone's clock, relaxed
    char activeRoute[kRouteBytes];                          // NUL-terminated, at most 31 bytes
    float samples[kCapacityFrames];                         // mono, [-1, 1]
};

/** What sharedMemoryWriteTimestampNs holds while a write moves writeIndex: the engine stores
    it (relaxed) before the first release store of writeIndex and the write's own stamp with
    a release store after the last, so a reader that loads stamp, index and stamp (acquire)
    and finds the same stamp twice, not this one, has the index that write left. */
constexpr uint64_t kStampBeingWritten = UINT64_MAX;

static_assert(std::atomic<uint8_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free
                  && std::atomic<uint64_t>::is_always_lock_free && std::atomic<float>::is_always_lock_free,
              "the ring's shared fields must be lock-free atomics");
static_assert(sizeof(std::atomic<uint8_t>) == 1 && sizeof(std::atomic<uint32_t>) == 4
                  && sizeof(std::atomic<uint64_t>) == 8 && sizeof(std::atomic<float>) == 4,
              "atomics must have the width of their value");
static_assert(std::is_standard_layout_v<SharedData>, "the ring is overlaid on mapped bytes");

static_assert(offsetof(SharedData, magic) == 0);
static_assert(offsetof(SharedData, version) == 4);
static_assert(offsetof(SharedData, generation) == 8);
static_assert(offsetof(SharedData, sampleRate) == 16);
static_assert(offsetof(SharedData, channels) == 20);
static_assert(offsetof(SharedData, reserved) == 24);
static_assert(offsetof(SharedData, capacityFrames) == 28);
static_assert(offsetof(SharedData, activeFlag) == 32);
static_assert(offsetof(SharedData, padding) == 33);
static_assert(offsetof(SharedData, writeIndex) == 40);
static_assert(offsetof(SharedData, readIndex) == 48);
static_assert(offsetof(SharedData, droppedFrames) == 56);
static_assert(offsetof(SharedData, overrunCount) == 64);
static_assert(offsetof(SharedData, underrunCount) == 72);
static_assert(offsetof(SharedData, framesWritten) == 80);
static_assert(offsetof(SharedData, framesRead) == 88);
static_assert(offsetof(SharedData, packetsReceived) == 96);
static_assert(offsetof(SharedData, bytesReceived) == 104);
static_assert(offsetof(SharedData, lastWriteMs) == 112);
static_assert(offsetof(SharedData, currentRmsDb) == 120);
static_assert(offsetof(SharedData, packetDurationMs) == 124);
static_assert(offsetof(SharedData, targetFrames) == 128);
static_assert(offsetof(SharedData, pluginSafetyFrames) == 132);
static_assert(offsetof(SharedData, pluginBufferFillMs) == 136);
static_assert(offsetof(SharedData, hostBlockSize) == 140);
static_assert(offsetof(SharedData, hostSampleRate) == 144);
static_assert(offsetof(SharedData, reserved2) == 148);
static_assert(offsetof(SharedData, latencyTrimCount) == 152);
static_assert(offsetof(SharedData, lastReadMs) == 160);
static_assert(offsetof(SharedData, sharedMemoryWriteTimestampNs) == 168);
static_assert(offsetof(SharedData, packetReceivedTimestampNs) == 176);
static_assert(offsetof(SharedData, androidCaptureTimestampNs) == 184);
static_assert(offsetof(SharedData, androidPacketCreatedTimestampNs) == 192);
static_assert(offsetof(SharedData, androidPacketSentTimestampNs) == 200);
static_assert(offsetof(SharedData, activeRoute) == 208);
static_assert(offsetof(SharedData, samples) == kHeaderSize);
static_assert(sizeof(SharedData) == kFileSize && kFileSize == 192240);
static_assert(alignof(SharedData) == 8);

/** Byte offset of frame number n in the file. */
constexpr size_t sampleOffset(uint64_t frame)
{
    return kHeaderSize + static_cast<size_t>(frame % kCapacityFrames) * sizeof(float);
}
} // namespace LiveMicIPC
