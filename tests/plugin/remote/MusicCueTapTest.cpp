// The music-cue tap: its block file, the layout it initialises, the 20 ms refresh, removal
// on destruction and of blocks nobody holds any more, and the audio thread's feed of
// slots, generations, timeline fields and the full-ring drop count.

#include "remote/MusicCueTap.h"
#include "MusicCueIPC.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

namespace
{
using Position = juce::AudioPlayHead::PositionInfo;

// Builds a new unique path on each call but creates nothing on disk. Tests that plant files make
// the folder themselves; elsewhere the tap has to create it.
juce::File freshFolder()
{
    return juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("qv-cue-" + juce::Uuid().toDashedString());
}

// Looks at the top level only, and matches directories as well as files, so anything left under a
// "Cue-" name is counted.
juce::Array<juce::File> blockFiles(const juce::File& folder)
{
    return folder.findChildFiles(juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false, "Cue-*");
}

/** A tap whose block has been published. */
struct Tap
{
    // Member order matters: the folder and the clock are initialised before the tap, whose
    // constructor takes the folder and a callback that reads the clock.
    juce::File folder = freshFolder();
    /** The tap's wall clock, in milliseconds since 1970. */
    std::atomic<int64_t> wallClockMs { 1767225600000 };
    // The clock is atomic, so a test can move it while the callback reads it from another thread.
    std::unique_ptr<MusicCueTap> tap = std::make_unique<MusicCueTap>(folder, [this] { return wallClockMs.load(); });
    // Copied from the tap once it is published. Tests that reset the tap early must not go through
    // this pointer afterwards.
    CueIPC::SharedData* block = nullptr;

    Tap()
    {
        // The block appears some time after the tap is constructed, hence the wait. It is
        // EXPECT_TRUE because gtest's ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_TRUE(qvtest::waitFor([&] { return tap->block.load() != nullptr; }));
        block = tap->block.load();
    }
    ~Tap()
    {
        // The tap goes first, so that it removes its own file while the folder still exists.
        // Resetting is harmless when a test has already done it.
        tap.reset();
        folder.deleteRecursively();
    }

    /** Enables the cue and lets the first block set the feed state. */
    void enable()
    {
        tap->setEnabled(true);
    }

    // Runs the feed on the test's own thread in place of the audio thread, so slots can be read as
    // soon as it returns, without polling.
    void feed(const juce::AudioBuffer<float>& buffer, const juce::Optional<Position>& position, double rate = 48000.0)
    {
        tap->feed(buffer, position, rate);
    }

    // A running count that does not wrap at the ring size: it reaches 65 with 64 slots.
    uint64_t written() const { return block->writeIndex; }
    // Takes the running count, not an array index: with 64 slots, count 64 lands on index 0 again.
    const CueIPC::Slot& slot(uint64_t count) const { return block->slots[count % CueIPC::kSlotCount]; }
    // Plays the part of the reader: moving the read index up to the write index frees the whole
    // ring.
    void consumeAll() { CueIPC::storeRelease(block->readIndex, block->writeIndex); }
};

// Leaves tempo and quarter notes unset, so slots fed from it carry 120 bpm and count quarter notes
// from 0.
Position playing(int64_t samples, bool isPlaying = true)
{
    Position info;
    info.setTimeInSamples(samples);
    info.setIsPlaying(isPlaying);
    return info;
}

// Each value names its channel and frame: channel 1, frame 5 is 200005 at scale 1. Floats hold
// whole numbers of this size exactly, so a swapped channel or shifted frame shows up in an exact
// comparison.
juce::AudioBuffer<float> ramp(int channels, int frames, float scale = 1.0f)
{
    juce::AudioBuffer<float> buffer(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(c, i, scale * static_cast<float>((c + 1) * 100000 + i));
    return buffer;
}
} // namespace

TEST(CueBlock, OneFilePerTapWithTheExactInitialLayout)
{
    // With the mask cleared, the mode checks below see the permissions the tap asks for, not what
    // the process mask happened to strip.
    const mode_t previous = ::umask(0);
    // The constructor waits for the block, so folder and file are created before the mask is put
    // back.
    Tap t;
    ::umask(previous);
    const auto files = blockFiles(t.folder);
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0], t.tap->cueFile);
    EXPECT_TRUE(MusicCueTap::isBlockFileName(files[0].getFileName()));
    // Four characters of "Cue-" plus 32 more, the shape of the hand-written names in the removal
    // test.
    EXPECT_EQ(files[0].getFileName().length(), 36);

    struct stat st = {};
    ASSERT_EQ(::lstat(t.folder.getFullPathName().toRawUTF8(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(files[0].getFullPathName().toRawUTF8(), &st), 0);
    // lstat does not follow links, so this shows that the entry itself is a regular file.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // 48 header bytes plus 64 slots of 16432 bytes: 48 + 1051648 = 1051696.
    EXPECT_EQ(st.st_size, 1051696);

    // Read back through the file itself, byte for byte at the layout's offsets.
    juce::MemoryBlock bytes;
    ASSERT_TRUE(files[0].loadFileAsData(bytes));
    const auto* raw = static_cast<const uint8_t*>(bytes.getData());
    EXPECT_EQ(std::memcmp(raw, "QVCU\x01\x00\x00\x00", 8), 0);
    for (size_t offset = 8; offset < 44; ++offset)
        EXPECT_EQ(raw[offset], 0) << offset;
    float gain = 0;
    std::memcpy(&gain, raw + 44, 4);
    EXPECT_EQ(gain, 1.0f);
    for (int k = 0; k < 64; ++k)
    {
        // The gain at offset 44 ends the 48-byte header, so slot k starts at 48 + 16432 * k. A
        // slot is 48 bytes of fields and 2048 stereo float frames (16384 bytes).
        const uint8_t* slot = raw + 48 + 16432 * k;
        int64_t songSamples;
        double ppq, bpm, rate;
        std::memcpy(&songSamples, slot, 8);
        std::memcpy(&ppq, slot + 8, 8);
        std::memcpy(&bpm, slot + 16, 8);
        std::memcpy(&rate, slot + 24, 8);
        // Zero is a real song position, so -1 marks a slot without one. The feed writes the same
        // value when the host gives no position.
        EXPECT_EQ(songSamples, -1);
        EXPECT_EQ(ppq, 0.0);
        EXPECT_EQ(bpm, 120.0);
        EXPECT_EQ(rate, 48000.0);
        // The first 32 bytes are the four fields just checked; the other fields and all samples
        // must be zero. Stopping at the first bad byte keeps a broken slot to one failure.
        for (int b = 32; b < 16432; ++b)
            if (slot[b] != 0)
            {
                ADD_FAILURE() << "slot " << k << " byte " << b;
                break;
            }
    }

    // A second tap in the same folder has its own file.
    MusicCueTap other(t.folder);
    ASSERT_TRUE(qvtest::waitFor([&] { return other.block.load() != nullptr; }));
    EXPECT_EQ(blockFiles(t.folder).size(), 2);
    EXPECT_NE(other.cueFile, t.tap->cueFile);
}

TEST(CueBlock, RefreshesGainStampAndActiveAndRemovesItsFile)
{
    Tap t;
    EXPECT_EQ(CueIPC::loadAcquire(t.block->active), 0);
    t.tap->setGainDb(-6.0f);
    // The enable stamp is the wall clock's time of the switch, whichever way the clock has
    // stepped since the last one.
    t.wallClockMs = 1767225600500;
    t.tap->setEnabled(true);
    // Read without waiting: setEnabled stores the stamp in the tap at once, while the copy in the
    // block arrives with a later refresh and is polled below.
    EXPECT_EQ(t.tap->enableStampMs.load(), 1767225600500);
    t.tap->setEnabled(false);
    // The clock goes back by 600.5 seconds, so the second stamp is smaller than the first. Keeping
    // the larger of the two would fail here.
    t.wallClockMs = 1767225000000;
    t.tap->setEnabled(true);
    const auto stamp = static_cast<uint64_t>(t.tap->enableStampMs.load());
    EXPECT_EQ(stamp, 1767225000000u);
    EXPECT_TRUE(qvtest::waitFor([&] { return CueIPC::loadAcquire(t.block->active) == 1; }));
    EXPECT_TRUE(qvtest::waitFor([&] { return CueIPC::loadAcquire(t.block->enableStampMs) == stamp; }));
    // -6 dB as a linear factor: 10^(-6/20) = 0.501187.
    EXPECT_TRUE(qvtest::waitFor([&] { return std::abs(CueIPC::loadAcquire(t.block->gain) - 0.501187f) < 1e-5f; }));

    t.tap->setEnabled(false);
    EXPECT_TRUE(qvtest::waitFor([&] { return CueIPC::loadAcquire(t.block->active) == 0; }));
    // Switching off clears the active flag but keeps the stamp of the last enable.
    EXPECT_EQ(CueIPC::loadAcquire(t.block->enableStampMs), stamp);

    t.tap->setGainDb(20.0f);
    // The request for 20 dB is held at +6 dB, 10^(6/20) = 1.99526; the one for -200 dB below is
    // held at -60 dB, which is 0.001.
    EXPECT_NEAR(t.tap->gain.load(), 1.99526f, 1e-5f);
    t.tap->setGainDb(-200.0f);
    EXPECT_NEAR(t.tap->gain.load(), 0.001f, 1e-6f);

    // Copied first, because the name can't be read from the tap once it is gone.
    const auto file = t.tap->cueFile;
    t.tap.reset();
    EXPECT_FALSE(file.exists());
    EXPECT_EQ(blockFiles(t.folder).size(), 0);
}

TEST(CueBlock, ANewTapRemovesBlocksNobodyHoldsAndKeepsTheRest)
{
    const juce::File folder = freshFolder();
    ::mkdir(folder.getFullPathName().toRawUTF8(), 0700);
    // Creates one file and returns its descriptor still open, so the caller decides whether to
    // close it or keep a lock on it. Without "complete" the file stays empty.
    const auto make = [&](const juce::String& name, bool complete) {
        const auto path = folder.getChildFile(name).getFullPathName();
        const int fd = ::open(path.toRawUTF8(), O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_GE(fd, 0);
        if (complete)
        {
            // The size must be set before mapping: touching mapped pages beyond the end of a file
            // raises SIGBUS.
            EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(CueIPC::kFileBytes)), 0);
            void* at = ::mmap(nullptr, CueIPC::kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            CueIPC::initialise(*static_cast<CueIPC::SharedData*>(at));
            static_cast<CueIPC::SharedData*>(at)->active = 1; // what a crash leaves behind
            ::munmap(at, CueIPC::kFileBytes);
        }
        return fd;
    };
    const juce::String abandoned = "Cue-0123456789abcdef0123456789abcdef";
    const juce::String held = "Cue-11111111111111111111111111111111";
    const juce::String fresh = "Cue-22222222222222222222222222222222";
    const juce::String foreign = "Cue-33333333333333333333333333333333";
    const juce::String notABlock = "Cue-notablock";
    ::close(make(abandoned, true));
    const int heldFd = make(held, true);
    // flock ties the lock to this open descriptor, so it conflicts with a separate open of the
    // same file even inside this process. Closing heldFd later releases it.
    ASSERT_EQ(::flock(heldFd, LOCK_EX | LOCK_NB), 0);
    ::close(make(fresh, false)); // being created right now: not complete yet
    ::close(make(foreign, true));
    (void) ::chown(folder.getChildFile(foreign).getFullPathName().toRawUTF8(), 65534, 65534);
    ::close(make(notABlock, true));
    // A link named like a block is neither followed nor its target touched.
    const auto target = folder.getChildFile("target");
    ::close(make("target", true));
    const juce::String link = "Cue-44444444444444444444444444444444";
    (void) ::symlink(target.getFullPathName().toRawUTF8(), folder.getChildFile(link).getFullPathName().toRawUTF8());

    {
        // The inner scope ends both taps before the lock on the held block is released.
        MusicCueTap tap(folder);
        ASSERT_TRUE(qvtest::waitFor([&] { return tap.block.load() != nullptr; }));
        // Checked without polling, so the sweep of old blocks has to be finished before the new
        // block's pointer is published.
        EXPECT_FALSE(folder.getChildFile(abandoned).exists());
        EXPECT_TRUE(folder.getChildFile(held).exists());
        EXPECT_TRUE(folder.getChildFile(fresh).exists());
        EXPECT_TRUE(folder.getChildFile(foreign).exists());
        EXPECT_TRUE(folder.getChildFile(notABlock).exists());
        // Asks about the link itself, since exists() would answer for its target.
        EXPECT_TRUE(folder.getChildFile(link).isSymbolicLink());
        EXPECT_EQ(target.getSize(), static_cast<int64_t>(CueIPC::kFileBytes));

        // While the tap lives, the next one leaves its block alone.
        MusicCueTap next(folder);
        ASSERT_TRUE(qvtest::waitFor([&] { return next.block.load() != nullptr; }));
        EXPECT_TRUE(tap.cueFile.existsAsFile());
    }
    ::close(heldFd);
    // Created after heldFd was closed: the block that survived two sweeps is now held by nobody
    // and has to go.
    MusicCueTap last(folder);
    ASSERT_TRUE(qvtest::waitFor([&] { return last.block.load() != nullptr; }));
    EXPECT_FALSE(folder.getChildFile(held).exists());
    folder.deleteRecursively();
}

TEST(CueBlock, NoBlockInAFolderThatIsNotOurs)
{
    const juce::File base = freshFolder();
    ::mkdir(base.getFullPathName().toRawUTF8(), 0700);
    // This folder would be acceptable by itself, so the link to it is the only ground for refusal.
    const auto real = base.getChildFile("real");
    ::mkdir(real.getFullPathName().toRawUTF8(), 0700);
    const auto linked = base.getChildFile("linked");
    (void) ::symlink(real.getFullPathName().toRawUTF8(), linked.getFullPathName().toRawUTF8());
    const auto foreign = base.getChildFile("foreign");
    ::mkdir(foreign.getFullPathName().toRawUTF8(), 0700);
    (void) ::chown(foreign.getFullPathName().toRawUTF8(), 65534, 65534);
    for (const auto& folder : { linked, foreign })
    {
        SCOPED_TRACE(folder.getFileName());
        MusicCueTap tap(folder);
        // A null block alone proves nothing, as it is also null before the tap has tried. Waiting
        // for the attempt makes the next check meaningful.
        ASSERT_TRUE(qvtest::waitFor([&] { return tap.blockAttempted(); }));
        EXPECT_EQ(tap.block.load(), nullptr);
    }
    // A block created through the link would land here, in its target.
    EXPECT_EQ(blockFiles(real).size(), 0);
    EXPECT_EQ(blockFiles(foreign).size(), 0);
    base.deleteRecursively();
}

TEST(CueFeed, NothingIsWrittenUnlessEnabledMappedAndAtASaneRate)
{
    Tap t;
    const auto buffer = ramp(2, 256);
    t.feed(buffer, playing(0));
    EXPECT_EQ(t.written(), 0u);
    t.enable();
    // The first two lie just outside the accepted range of 8000 to 192000 Hz. Comparisons with NaN
    // are false, so a check that only rejects "too low" or "too high" would let it through.
    for (const double rate : { 7999.0, 192000.5, 0.0, std::numeric_limits<double>::quiet_NaN() })
    {
        t.feed(buffer, playing(0), rate);
        EXPECT_EQ(t.written(), 0u) << rate;
        // A refused block must not leave its rate behind in the feed state.
        EXPECT_EQ(t.tap->lastSampleRate, 0.0);
    }
    juce::AudioBuffer<float> none(0, 256);
    t.feed(none, playing(0));
    EXPECT_EQ(t.written(), 0u);
    // Both limits are themselves accepted, and each 256-frame block fits in one slot, which makes
    // two.
    t.feed(buffer, playing(0), 8000.0);
    t.feed(buffer, playing(0), 192000.0);
    EXPECT_EQ(t.written(), 2u);
}

TEST(CueFeed, LongBlocksTakeSeveralSlotsWithTheirPositions)
{
    Tap t;
    t.enable();
    const auto buffer = ramp(2, 5000);
    for (const bool isPlaying : { true, false })
    {
        SCOPED_TRACE(isPlaying);
        const uint64_t before = t.written();
        t.feed(buffer, playing(96000, isPlaying));
        ASSERT_EQ(t.written(), before + 3);
        const int frames[] = { 2048, 2048, 904 };
        for (int k = 0; k < 3; ++k)
        {
            const auto& slot = t.slot(before + static_cast<uint64_t>(k));
            EXPECT_EQ(slot.frames, frames[k]);
            // While playing, each slot starts where the previous one ended: 96000, 98048, 100096.
            // When stopped the timeline stands still, so all three keep 96000.
            EXPECT_EQ(slot.songSamples, isPlaying ? 96000 + 2048 * k : 96000);
            EXPECT_EQ(slot.isPlaying, isPlaying ? 1 : 0);
            EXPECT_EQ(slot.positionValid, 1);
            EXPECT_EQ(slot.sampleRate, 48000.0);
            for (int i = 0; i < frames[k]; ++i)
            {
                // Slots are interleaved: channel 0 at even indices, channel 1 at odd ones.
                ASSERT_EQ(slot.samples[2 * i], buffer.getSample(0, 2048 * k + i));
                ASSERT_EQ(slot.samples[2 * i + 1], buffer.getSample(1, 2048 * k + i));
            }
        }
        t.consumeAll();
    }
}

TEST(CueFeed, GenerationFollowsTheTimeline)
{
    Tap t;
    t.enable();
    const auto buffer = ramp(2, 512);
    // Feeds one 512-frame slot and returns its generation. Emptying the ring each time means that
    // no dropped block can change the generation.
    const auto generationAfter = [&](const juce::Optional<Position>& position, double rate = 48000.0) {
        t.feed(buffer, position, rate);
        t.consumeAll();
        return t.slot(t.written() - 1).generation;
    };
    const uint64_t g0 = generationAfter(playing(1000));
    EXPECT_EQ(generationAfter(playing(1512)), g0) << "continuous";
    EXPECT_EQ(generationAfter(playing(3000)), g0 + 1) << "jump";
    EXPECT_EQ(generationAfter(playing(3512)), g0 + 1);
    // 4024 is exactly where playback would have continued (3512 + 512), so only the change of play
    // state can start this generation.
    EXPECT_EQ(generationAfter(playing(4024, false)), g0 + 2) << "stop";
    // Once stopped, the expected next position is the same one, not 512 frames further.
    EXPECT_EQ(generationAfter(playing(4024, false)), g0 + 2) << "stopped at the same place";
    EXPECT_EQ(generationAfter(playing(4024, false), 44100.0), g0 + 3) << "rate";
    // The test clock stands still, so switching off and on would store the same stamp again.
    // Changing it directly gives the feed a new one.
    t.tap->enableStampMs.store(t.tap->enableStampMs.load() + 1);
    EXPECT_EQ(generationAfter(playing(4024, false), 44100.0), g0 + 4) << "enable stamp";
    EXPECT_EQ(generationAfter(juce::Optional<Position>(), 44100.0), g0 + 4) << "no position keeps it when not playing";
    const auto& slot = t.slot(t.written() - 1);
    EXPECT_EQ(slot.songSamples, -1);
    EXPECT_EQ(slot.positionValid, 0);
    EXPECT_EQ(slot.isPlaying, 0);
    EXPECT_EQ(slot.bpm, 120.0);
    EXPECT_EQ(slot.ppq, 0.0);
}

TEST(CueFeed, AFullRingCountsTheDropAndStartsANewGeneration)
{
    Tap t;
    t.enable();
    const auto buffer = ramp(2, 512);
    // The read index stays at 0, so 64 one-slot blocks fill the ring. Their positions join up,
    // leaving the drop as the only event to test.
    for (int64_t k = 0; k < 64; ++k)
        t.feed(buffer, playing(512 * k));
    ASSERT_EQ(t.written(), 64u);
    const uint64_t generation = t.slot(63).generation;
    t.feed(buffer, playing(512 * 64));
    EXPECT_EQ(t.written(), 64u);
    EXPECT_EQ(t.block->droppedBlocks, 1u);
    // Frees a single slot, the oldest, which the next block reuses as count 64.
    CueIPC::storeRelease(t.block->readIndex, uint64_t(1));
    t.feed(buffer, playing(512 * 65));
    EXPECT_EQ(t.written(), 65u);
    // The position carries on from the dropped block, but 512 frames are missing after slot 63,
    // and the new generation marks that gap.
    EXPECT_EQ(t.slot(64).generation, generation + 1);
    EXPECT_EQ(t.slot(64).songSamples, 512 * 65);
}

TEST(CueFeed, TempoAndQuarterNotes)
{
    Tap t;
    t.enable();
    // 4096 frames make two slots; the second shows how far the quarter notes advanced over the
    // first 2048 frames.
    const auto buffer = ramp(2, 4096);
    struct Case
    {
        const char* name;
        // Empty means the host gives no value at all, which is tested apart from a value that is
        // not a number.
        std::optional<double> tempo;
        std::optional<double> ppq;
        bool isPlaying;
        double bpm;
        // Start plus 2048 / 48000 seconds times bpm / 60: from 8.0 at 120 bpm that is about
        // 8.0853.
        double ppqSecondSlot;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Tempo is held within 1 to 1000, and 120 replaces a missing or NaN one. Missing quarter notes
    // still count up from 0, whereas non-finite ones stay at 0 in the second slot too.
    const Case cases[] = {
        { "tempo 0.5 held at 1", 0.5, 8.0, true, 1.0, 8.0 + 2048.0 / 48000.0 * 1.0 / 60.0 },
        { "tempo 5000 held at 1000", 5000.0, 8.0, true, 1000.0, 8.0 + 2048.0 / 48000.0 * 1000.0 / 60.0 },
        { "tempo not a number", nan, 8.0, true, 120.0, 8.0 + 2048.0 / 48000.0 * 2.0 },
        { "no tempo", std::nullopt, 8.0, true, 120.0, 8.0 + 2048.0 / 48000.0 * 2.0 },
        { "120 bpm playing", 120.0, 2.5, true, 120.0, 2.5 + 2048.0 / 48000.0 * 2.0 },
        { "stopped", 120.0, 2.5, false, 120.0, 2.5 },
        { "no quarter notes", 120.0, std::nullopt, true, 120.0, 2048.0 / 48000.0 * 2.0 },
        { "quarter notes not finite", 120.0, nan, true, 120.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Position info = playing(0, c.isPlaying);
        if (c.tempo)
            info.setBpm(*c.tempo);
        if (c.ppq)
            info.setPpqPosition(*c.ppq);
        t.feed(buffer, info);
        EXPECT_EQ(t.slot(t.written() - 1).bpm, c.bpm);
        // The expected value may be computed in another order than the feed's, so a few units of
        // rounding are allowed; the tempo above must match exactly.
        EXPECT_DOUBLE_EQ(t.slot(t.written() - 1).ppq, c.ppqSecondSlot);
        t.consumeAll();
    }
}

TEST(CueFeed, MonoBuffersFeedBothSides)
{
    Tap t;
    t.enable();
    const auto mono = ramp(1, 300);
    t.feed(mono, playing(0));
    const auto& slot = t.slot(0);
    for (int i = 0; i < 300; ++i)
    {
        // The single channel is copied to both sides of the interleaved frame, so a reader can
        // treat each slot as stereo.
        ASSERT_EQ(slot.samples[2 * i], mono.getSample(0, i));
        ASSERT_EQ(slot.samples[2 * i + 1], mono.getSample(0, i));
    }
}
