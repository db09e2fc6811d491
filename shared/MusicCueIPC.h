#pragma once

// The music-cue block (QVCU): one memory-mapped file per plug-in instance in the
// private ring folder (LiveMicIPC::folderPath()), named "Cue-" followed by 32
// lower-case hexadecimal digits. The plug-in's audio thread fills the slots with
// its input audio and the host timeline; the engine's music-cue sender consumes
// them. Both processes map the file read-write and compile this header.
//
// Ownership and memory ordering of the fields:
//   magic, version     plug-in, once, as one 8-byte release store after everything else;
//                      engine: one 8-byte acquire load
//   readIndex          engine: release store; plug-in: acquire load
//   writeIndex         plug-in audio thread: release store; engine: acquire load
//   droppedBlocks      plug-in audio thread: acquire-release atomic add
//   enableStampMs      plug-in tap thread: release store (wall-clock ms, 0 = never)
//   active             plug-in tap thread: release store; the engine tests bit 0
//   gain               plug-in tap thread: release store (linear gain the engine applies)
//   slots              plug-in audio thread: plain stores, published by writeIndex
// Slot k (a count of filled slots) lives at slots[k % kSlotCount]. A single producer
// and a single consumer share the ring without a lock: the producer writes only
// when writeIndex - readIndex < kSlotCount, the consumer copies a slot out before
// it advances readIndex past it.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace CueIPC
{
inline constexpr char kMagic[4] = {'Q', 'V', 'C', 'U'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr int kSlotCount = 64;
inline constexpr int kMaxFramesPerSlot = 2048;
inline constexpr int kChannels = 2;
inline constexpr std::size_t kHeaderBytes = 48;
inline constexpr std::size_t kSlotBytes = 16432;
inline constexpr std::size_t kFileBytes = 1051696;

/** Every cue block file's name starts with this, followed by 32 lower-case hex digits. */
inline constexpr char kFilePrefix[] = "Cue-";

/** One slot: up to 2048 interleaved stereo frames and the timeline at its first frame. */
struct Slot
{
    std::int64_t songSamples;   // host position of the first frame in host samples; -1 when unknown
    double ppq;                 // host position in quarter notes at the first frame
    double bpm;                 // host tempo, 1 to 1000; 120 when unknown
    double sampleRate;          // host sample rate of the frames
    std::uint64_t generation;   // changes whenever the timeline stops being continuous
    std::int32_t frames;        // valid frames, 1 to kMaxFramesPerSlot
    std::uint8_t isPlaying;     // 1 while the host transport plays
    std::uint8_t positionValid; // 1 when songSamples is known
    std::uint8_t padding[2];
    float samples[kMaxFramesPerSlot * kChannels]; // left, right, left, right, ...
};

/** The whole file, little-endian. */
struct SharedData
{
    char magic[4];
    std::uint32_t version;
    std::uint64_t readIndex;
    std::uint64_t writeIndex;
    std::uint64_t droppedBlocks;
    std::uint64_t enableStampMs;
    std::uint8_t active;
    std::uint8_t padding[3];
    float gain;
    Slot slots[kSlotCount];
};

static_assert(std::endian::native == std::endian::little, "the cue block is little-endian");
static_assert(std::is_standard_layout_v<Slot> && std::is_trivially_copyable_v<Slot>);
static_assert(std::is_standard_layout_v<SharedData> && std::is_trivially_copyable_v<SharedData>);
static_assert(sizeof(float) == 4 && sizeof(double) == 8);

static_assert(offsetof(Slot, songSamples) == 0);
static_assert(offsetof(Slot, ppq) == 8);
static_assert(offsetof(Slot, bpm) == 16);
static_assert(offsetof(Slot, sampleRate) == 24);
static_assert(offsetof(Slot, generation) == 32);
static_assert(offsetof(Slot, frames) == 40);
static_assert(offsetof(Slot, isPlaying) == 44);
static_assert(offsetof(Slot, positionValid) == 45);
static_assert(offsetof(Slot, padding) == 46);
static_assert(offsetof(Slot, samples) == 48);
static_assert(sizeof(Slot) == kSlotBytes);

static_assert(offsetof(SharedData, magic) == 0);
static_assert(offsetof(SharedData, version) == 4);
static_assert(offsetof(SharedData, readIndex) == 8);
static_assert(offsetof(SharedData, writeIndex) == 16);
static_assert(offsetof(SharedData, droppedBlocks) == 24);
static_assert(offsetof(SharedData, enableStampMs) == 32);
static_assert(offsetof(SharedData, active) == 40);
static_assert(offsetof(SharedData, padding) == 41);
static_assert(offsetof(SharedData, gain) == 44);
static_assert(offsetof(SharedData, slots) == kHeaderBytes);
static_assert(sizeof(SharedData) == kHeaderBytes + kSlotCount * kSlotBytes);
static_assert(sizeof(SharedData) == kFileBytes);

static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<float>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::required_alignment <= alignof(std::uint64_t));
static_assert(std::atomic_ref<float>::required_alignment <= alignof(float));

// Ordered access to the header fields of a mapped block, shared with the other process.
template <typename T>
inline T loadAcquire(const T& field) noexcept
{
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <typename T>
inline void storeRelease(T& field, T value) noexcept
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

/** Counts one slot not written because the ring was full. */
inline void addDroppedBlock(SharedData& block) noexcept
{
    std::atomic_ref<std::uint64_t>(block.droppedBlocks).fetch_add(1, std::memory_order_acq_rel);
}

/** Magic and version as the one 8-byte word at offset 0 of a block. */
inline std::uint64_t headerWord() noexcept
{
    std::uint64_t word = 0;
    std::memcpy(&word, kMagic, sizeof kMagic);
    std::memcpy(reinterpret_cast<char*>(&word) + sizeof kMagic, &kVersion, sizeof kVersion);
    return word;
}

/** The 8 bytes of magic and version, accessed as one atomic word. */
inline std::atomic_ref<std::uint64_t> headerWordOf(const SharedData& block) noexcept
{
    static_assert(offsetof(SharedData, magic) == 0 && offsetof(SharedData, version) == 4);
    static_assert(alignof(SharedData) >= alignof(std::uint64_t));
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(const_cast<SharedData*>(&block)));
}

/** True when magic and version are those of this layout (one acquire load: everything the
    plug-in initialised before it published them is visible afterwards). */
inline bool hasValidHeader(const SharedData& block) noexcept
{
    return headerWordOf(block).load(std::memory_order_acquire) == headerWord();
}

/** Writes magic and version together as one 8-byte release store, after everything else. */
inline void publishHeader(SharedData& block) noexcept
{
    headerWordOf(block).store(headerWord(), std::memory_order_release);
}

/** The initial state of a new block, inactive, with magic and version written last. */
inline void initialise(SharedData& block) noexcept
{
    std::memset(static_cast<void*>(&block), 0, sizeof block);
    block.gain = 1.0f;
    for (Slot& slot : block.slots)
    {
        slot.songSamples = -1;
        slot.ppq = 0.0;
        slot.bpm = 120.0;
        slot.sampleRate = 48000.0;
        slot.generation = 0;
        slot.frames = 0;
        slot.isPlaying = 0;
        slot.positionValid = 0;
    }
    publishHeader(block);
}
} // namespace CueIPC
