// The cue block's byte image: what the plug-in's initialisation and the ordered helpers
// put where, read back as raw little-endian bytes.

#include "MusicCueIPC.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
// Copies the value out with memcpy, since a byte offset in the vector need not be aligned for T.
// Nothing checks the range: offset + sizeof(T) must not exceed bytes.size().
template <typename T>
T at(const std::vector<unsigned char>& bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Takes a snapshot, so changes made to the block afterwards do not show in it. The copy reads
// kFileBytes from the block's address, which requires SharedData to be at least that large.
std::vector<unsigned char> image(const CueIPC::SharedData& block)
{
    std::vector<unsigned char> bytes(CueIPC::kFileBytes);
    std::memcpy(bytes.data(), &block, bytes.size());
    return bytes;
}
} // namespace

TEST(CueBlockLayout, InitialisedBlockReadsByteForByte)
{
    auto block = std::make_unique<CueIPC::SharedData>();
    // make_unique hands over zeroed memory, in which a field that initialise() forgot could still
    // read as 0. The 0xA5 fill makes such a byte show, padding included.
    std::memset(static_cast<void*>(block.get()), 0xA5, sizeof *block);
    CueIPC::initialise(*block);
    const auto bytes = image(*block);

    // The explicit length of 8 makes memcmp compare the zero bytes of the version too, where a
    // string comparison would stop.
    EXPECT_EQ(0, std::memcmp(bytes.data(), "QVCU\x01\x00\x00\x00", 8));
    for (std::size_t offset : {8u, 16u, 24u, 32u})
        EXPECT_EQ(0u, at<std::uint64_t>(bytes, offset)) << offset;
    EXPECT_EQ(0, bytes[40]);
    // The bytes between the active flag at 40 and the gain at 44; the OR is 0 only if all three
    // are.
    EXPECT_EQ(0, bytes[41] | bytes[42] | bytes[43]);
    EXPECT_EQ(1.0f, at<float>(bytes, 44));
    for (int k = 0; k < CueIPC::kSlotCount; ++k)
    {
        // A slot takes 16432 bytes: 48 of fields, then 2048 frames * 2 channels * 4 bytes = 16384
        // of samples. Slot 1 thus starts at 48 + 16432 = 16480.
        const std::size_t base = 48 + static_cast<std::size_t>(k) * 16432;
        SCOPED_TRACE(k);
        EXPECT_EQ(-1, at<std::int64_t>(bytes, base + 0));
        EXPECT_EQ(0.0, at<double>(bytes, base + 8));
        EXPECT_EQ(120.0, at<double>(bytes, base + 16));
        EXPECT_EQ(48000.0, at<double>(bytes, base + 24));
        EXPECT_EQ(0u, at<std::uint64_t>(bytes, base + 32));
        EXPECT_EQ(0, at<std::int32_t>(bytes, base + 40));
        EXPECT_EQ(0, bytes[base + 44] | bytes[base + 45] | bytes[base + 46] | bytes[base + 47]);
        // ASSERT ends the test at the first wrong byte instead of reporting thousands.
        for (std::size_t i = 0; i < 16384; ++i)
            ASSERT_EQ(0, bytes[base + 48 + i]);
    }
    EXPECT_TRUE(CueIPC::hasValidHeader(*block));
}

TEST(CueBlockLayout, FieldsLandAtTheirOffsets)
{
    auto block = std::make_unique<CueIPC::SharedData>();
    CueIPC::initialise(*block);
    // Eight different bytes, so that any change of byte order shows.
    CueIPC::storeRelease(block->readIndex, std::uint64_t{0x0102030405060708});
    CueIPC::storeRelease(block->writeIndex, std::uint64_t{70});
    CueIPC::addDroppedBlock(*block);
    CueIPC::addDroppedBlock(*block);
    CueIPC::storeRelease(block->enableStampMs, std::uint64_t{1'700'000'000'123});
    CueIPC::storeRelease(block->active, std::uint8_t{1});
    CueIPC::storeRelease(block->gain, 0.25f);
    // The checks below expect slot 6, so kSlotCount must leave remainder 6 for 70, as 8 or 16
    // would.
    CueIPC::Slot& slot = block->slots[70 % CueIPC::kSlotCount];
    slot.songSamples = 441000;
    slot.ppq = 20.5;
    slot.bpm = 93.0;
    slot.sampleRate = 44100.0;
    slot.generation = 7;
    slot.frames = 2048;
    slot.isPlaying = 1;
    slot.positionValid = 1;
    slot.samples[0] = 0.5f;                          // left of frame 0
    slot.samples[1] = -0.5f;                         // right of frame 0
    // Index 4095 is the slot's last float, at byte 48 + 4095 * 4 = 16428 of the slot.
    slot.samples[2 * CueIPC::kMaxFramesPerSlot - 1] = 0.75f; // right of frame 2047
    const auto bytes = image(*block);

    EXPECT_EQ(0x0102030405060708u, at<std::uint64_t>(bytes, 8));
    EXPECT_EQ(0x08, bytes[8]) << "little-endian";
    EXPECT_EQ(70u, at<std::uint64_t>(bytes, 16));
    EXPECT_EQ(2u, at<std::uint64_t>(bytes, 24));
    EXPECT_EQ(1'700'000'000'123u, at<std::uint64_t>(bytes, 32));
    EXPECT_EQ(1, bytes[40]);
    EXPECT_EQ(0.25f, at<float>(bytes, 44));
    const std::size_t base = 48 + 6 * 16432;
    EXPECT_EQ(441000, at<std::int64_t>(bytes, base));
    EXPECT_EQ(20.5, at<double>(bytes, base + 8));
    EXPECT_EQ(93.0, at<double>(bytes, base + 16));
    EXPECT_EQ(44100.0, at<double>(bytes, base + 24));
    EXPECT_EQ(7u, at<std::uint64_t>(bytes, base + 32));
    EXPECT_EQ(2048, at<std::int32_t>(bytes, base + 40));
    EXPECT_EQ(1, bytes[base + 44]);
    EXPECT_EQ(1, bytes[base + 45]);
    EXPECT_EQ(0.5f, at<float>(bytes, base + 48));
    EXPECT_EQ(-0.5f, at<float>(bytes, base + 52));
    EXPECT_EQ(0.75f, at<float>(bytes, base + 48 + 16384 - 4));
    EXPECT_EQ(base + 16432, 48 + 7 * 16432u);
}

TEST(CueBlockLayout, HeaderCheckNeedsMagicAndVersion)
{
    auto block = std::make_unique<CueIPC::SharedData>();
    CueIPC::initialise(*block);
    EXPECT_TRUE(CueIPC::hasValidHeader(*block));
    block->version = 2;
    EXPECT_FALSE(CueIPC::hasValidHeader(*block));
    // Publishing again restores the version, so the next refusal can only come from the magic.
    CueIPC::publishHeader(*block);
    EXPECT_TRUE(CueIPC::hasValidHeader(*block));
    block->magic[3] = 'X';
    EXPECT_FALSE(CueIPC::hasValidHeader(*block));
}
