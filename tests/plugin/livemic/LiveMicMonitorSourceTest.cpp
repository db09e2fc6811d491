// The Live Mic monitor source against a ring written by the test: which files it maps,
// the status texts, playback through priming, drift control over long simulated runs,
// resynchronisation, the late trim, gain, Safe, Mute and Monitor off, and hostile header
// values that must never make it read outside the ring.

#include "livemic/LiveMicMonitorSource.h"
#include "HostileSamples.h"
#include "TestRingWriter.h"
#include "ConvertedToneCheck.h"
#include "ToneAnalysis.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>
#include <utility>

using qvtest::TestRingWriter;

namespace
{
constexpr LiveMicMonitorSource::ReaderTiming fastReader { 10 };

/** Waits until the reader has completed `passes` more passes, each started after this call. */
bool waitForReaderPasses(const LiveMicMonitorSource& source, uint64_t passes)
{
    // The pass running now may have begun before the call: it does not count.
    const uint64_t target = source.readerPassCount() + passes + 1;
    return qvtest::waitFor([&] { return source.readerPassCount() >= target; });
}

/** A private folder with the ring file's name in it, removed afterwards. */
struct RingPlace
{
    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getChildFile("qv-ring-" + juce::Uuid().toDashedString());
    juce::File file = folder.getChildFile("LiveMicRingBuffer");

    RingPlace() { ::mkdir(folder.getFullPathName().toRawUTF8(), 0700); }
    ~RingPlace() { folder.deleteRecursively(); }
};

/** How many mappings of the file the process holds. */
int mappingsOf(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(path) != std::string::npos)
            ++count;
    return count;
}

/** The published header held the way one of its readers holds it, until destroyed. */
class HeaderHold
{
public:
    enum Kind
    {
        AudioBlock,           // the audio thread inside a block
        View,                 // the editor on the message thread
        ViewInsideAnEndedOne, // a view opened inside another that has ended since
        ViewOnAnotherThread
    };

    static const char* name(Kind kind)
    {
        switch (kind)
        {
            case AudioBlock: return "audio block";
            case View: return "view";
            case ViewInsideAnEndedOne: return "view inside an ended one";
            case ViewOnAnotherThread: return "view on another thread";
        }
        return "?";
    }

    HeaderHold(LiveMicMonitorSource& source, Kind kind)
    {
        switch (kind)
        {
            case AudioBlock:
                block = std::make_unique<ThreadEpoch::Scope>(source.audioEpoch);
                held = block->load(source.header);
                break;
            case View:
                view = std::make_unique<LiveMicMonitorSource::HeaderView>(source);
                held = view->get();
                break;
            case ViewInsideAnEndedOne:
            {
                view = std::make_unique<LiveMicMonitorSource::HeaderView>(source);
                const LiveMicMonitorSource::HeaderView inner(source);
                held = inner.get();
                break;
            }
            case ViewOnAnotherThread:
                other = std::thread([this, &source] {
                    const LiveMicMonitorSource::HeaderView otherView(source);
                    std::unique_lock<std::mutex> lock(mutex);
                    held = otherView.get();
                    taken = true;
                    changed.notify_all();
                    changed.wait(lock, [this] { return released; });
                });
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [this] { return taken; });
                break;
        }
    }

    ~HeaderHold()
    {
        if (other.joinable())
        {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                released = true;
            }
            changed.notify_all();
            other.join();
        }
    }

    HeaderHold(const HeaderHold&) = delete;
    HeaderHold& operator=(const HeaderHold&) = delete;

    const LiveMicIPC::SharedData* header() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return held;
    }

private:
    std::unique_ptr<ThreadEpoch::Scope> block;
    std::unique_ptr<LiveMicMonitorSource::HeaderView> view;
    std::thread other;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool taken = false;
    bool released = false;
    const LiveMicIPC::SharedData* held = nullptr;
};

float sine(uint64_t frame, double hz = 1000.0, float amplitude = 0.5f)
{
    return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(frame) / 48000.0));
}

struct Player
{
    RingPlace place;
    std::unique_ptr<TestRingWriter> writer = std::make_unique<TestRingWriter>(place.file);
    LiveMicMonitorSource source { place.file, fastReader };
    juce::AudioBuffer<float> buffer;
    double rate;
    int block;

    Player(double hostRate, int blockSize, bool monitor = true) : rate(hostRate), block(blockSize)
    {
        source.monitor.store(monitor);
        source.setGainDb(0.0f);
        source.prepareToPlay(blockSize, hostRate);
        buffer.setSize(2, blockSize);
        EXPECT_TRUE(qvtest::waitFor([&] { return source.header.load() != nullptr; }));
    }

    LiveMicIPC::SharedData& ring() { return writer->ring(); }

    /** One host block; the writer's clock runs offset fast first. */
    void step(double offset = 0.0, const std::function<float(uint64_t)>& signal = [](uint64_t f) { return sine(f); },
              uint64_t packetFrames = 1)
    {
        writer->advance(block / rate, offset, signal, packetFrames);
        render();
    }

    void render()
    {
        buffer.setSize(2, block, false, false, true);
        source.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, block));
    }
};
} // namespace

namespace
{
/** A player whose blocks are timed on the writer's simulated steady clock, the ring written
    as the engine writes it: 20 ms packets stamped when they become visible. The host's
    blocks start up to `blockLateUs` late (an audio thread that wakes late). */
struct TimedPlayer : Player
{
    std::mt19937 random { 46 };
    double blockLateUs = 0.0;
    // A busy machine: this share of the blocks starts up to tailUs later still.
    double tailShare = 0.0;
    double tailUs = 0.0;
    // And the next block this much later on top (a thread that woke late once).
    double nextBlockLateUs = 0.0;

    TimedPlayer(double hostRate, int blockSize, double lateUs = 150.0) : Player(hostRate, blockSize), blockLateUs(lateUs)
    {
        source.setClock([this] {
            std::uniform_real_distribution<double> late(0.0, blockLateUs * 1000.0), tail(0.0, tailUs * 1000.0), share(0.0, 1.0);
            const double extra = (share(random) < tailShare ? tail(random) : 0.0) + std::exchange(nextBlockLateUs, 0.0) * 1000.0;
            return writer->nowNs() + static_cast<int64_t>(late(random) + extra);
        });
        source.prepareToPlay(blockSize, hostRate);
    }

    void stepStamped(double offset, const std::function<float(uint64_t)>& signal,
                     const std::function<double(uint64_t)>& late = {})
    {
        writer->advanceStamped(block / rate, offset, signal, 960, late);
        render();
    }
};

const auto tone997 = [](uint64_t f) { return sine(f, 997.0); };

/** When each of a 10 +- 8 ms link's packets becomes visible after it falls due (2 to 18 ms),
    in seconds, drawn once (5000 packets, then again from the first). */
std::vector<double> tenPlusMinusEightMs(unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> jitter(0.002, 0.018);
    std::vector<double> lateness(5000);
    for (auto& l : lateness)
        l = jitter(random);
    return lateness;
}
} // namespace

TEST(LiveMicReader, MapsOnlyTheRingTheEngineMakes)
{
    struct Case
    {
        const char* name;
        std::function<void(RingPlace&, TestRingWriter&)> spoil;
        const char* status;
    };
    const Case cases[] = {
        { "valid", [](RingPlace&, TestRingWriter&) {}, "IPC ready" },
        { "file mode 0644", [](RingPlace& p, TestRingWriter&) { ::chmod(p.file.getFullPathName().toRawUTF8(), 0644); }, "IPC unmapped" },
        { "file mode 0400", [](RingPlace& p, TestRingWriter&) { ::chmod(p.file.getFullPathName().toRawUTF8(), 0400); }, "IPC unmapped" },
        { "folder mode 0755", [](RingPlace& p, TestRingWriter&) { ::chmod(p.folder.getFullPathName().toRawUTF8(), 0755); }, "IPC unmapped" },
        { "other owner", [](RingPlace& p, TestRingWriter&) { (void) ::chown(p.file.getFullPathName().toRawUTF8(), 65534, 65534); }, "IPC unmapped" },
        { "folder of another owner", [](RingPlace& p, TestRingWriter&) { (void) ::chown(p.folder.getFullPathName().toRawUTF8(), 65534, 65534); }, "IPC unmapped" },
        { "short file", [](RingPlace& p, TestRingWriter&) { (void) ::truncate(p.file.getFullPathName().toRawUTF8(), 192239); }, "IPC size mismatch" },
        { "long file", [](RingPlace& p, TestRingWriter&) { (void) ::truncate(p.file.getFullPathName().toRawUTF8(), 192241); }, "IPC size mismatch" },
        { "wrong magic", [](RingPlace&, TestRingWriter& w) { w.ring().magic[3] = 'X'; }, "IPC unmapped" },
        { "wrong version", [](RingPlace&, TestRingWriter& w) { w.ring().version = 2; }, "IPC unmapped" },
        { "symbolic link to a valid ring",
          [](RingPlace& p, TestRingWriter&) {
              const auto real = p.folder.getChildFile("real").getFullPathName();
              ::rename(p.file.getFullPathName().toRawUTF8(), real.toRawUTF8());
              (void) ::symlink(real.toRawUTF8(), p.file.getFullPathName().toRawUTF8());
          },
          "IPC unmapped" },
        { "a folder in its place",
          [](RingPlace& p, TestRingWriter&) {
              p.file.deleteFile();
              ::mkdir(p.file.getFullPathName().toRawUTF8(), 0700);
          },
          "IPC missing" },
        { "missing", [](RingPlace& p, TestRingWriter&) { p.file.deleteFile(); }, "IPC missing" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RingPlace place;
        TestRingWriter writer(place.file);
        c.spoil(place, writer);
        const auto path = place.file.getFullPathName().toStdString();
        const int ownMappings = mappingsOf(path);
        LiveMicMonitorSource source(place.file, fastReader);
        if (std::string(c.status) == "IPC ready")
        {
            ASSERT_TRUE(qvtest::waitFor([&] { return source.header.load() != nullptr; }));
            EXPECT_EQ(source.getIpcFileSize(), 192240);
        }
        else
        {
            // Several reader passes, each of which would have mapped a valid ring.
            ASSERT_TRUE(waitForReaderPasses(source, 3));
            EXPECT_EQ(source.header.load(), nullptr);
            EXPECT_EQ(mappingsOf(path), ownMappings);
        }
        EXPECT_EQ(source.getSharedMemoryStatusText(), juce::String(c.status));
    }
}

TEST(LiveMicReader, StatusTextsForAMappedRingAndFileSizes)
{
    RingPlace place;
    TestRingWriter writer(place.file);
    LiveMicMonitorSource source(place.file, fastReader);
    ASSERT_TRUE(qvtest::waitFor([&] { return source.header.load() != nullptr; }));
    EXPECT_EQ(source.getSharedMemoryStatusText(), "IPC ready");
    writer.ring().sampleRate.store(44100);
    EXPECT_EQ(source.getSharedMemoryStatusText(), "IPC sample-rate mismatch");
    writer.ring().version = 4;
    EXPECT_EQ(source.getSharedMemoryStatusText(), "IPC version mismatch");
    writer.ring().magic[0] = 'q';
    EXPECT_EQ(source.getSharedMemoryStatusText(), "IPC magic mismatch");

    place.file.deleteFile();
    EXPECT_EQ(source.getIpcFileSize(), 0);
    EXPECT_EQ(source.getSharedMemoryStatusText(), "IPC missing");
    LiveMicMonitorSource nowhere(juce::File(), fastReader);
    EXPECT_EQ(nowhere.getSharedMemoryStatusText(), "IPC missing");
    EXPECT_EQ(nowhere.getIpcFileSize(), 0);
}

TEST(LiveMicReader, ANewRingFileIsMappedAndTheOldMappingFreedOnceNoReaderHoldsIt)
{
    RingPlace place;
    TestRingWriter writer(place.file);
    const auto path = place.file.getFullPathName().toStdString();
    LiveMicMonitorSource source(place.file, fastReader);
    ASSERT_TRUE(qvtest::waitFor([&] { return source.header.load() != nullptr; }));

    for (const auto kind : { HeaderHold::AudioBlock, HeaderHold::View, HeaderHold::ViewInsideAnEndedOne,
                             HeaderHold::ViewOnAnotherThread })
    {
        SCOPED_TRACE(HeaderHold::name(kind));
        auto* first = source.header.load();
        {
            // However many reader passes run while the old header is held, its mapping stays readable.
            const HeaderHold hold(source, kind);
            ASSERT_EQ(hold.header(), first);
            writer.recreate();
            ASSERT_TRUE(qvtest::waitFor([&] { return source.header.load() != first; }));
            ASSERT_TRUE(waitForReaderPasses(source, 5));
            EXPECT_EQ(mappingsOf(path + " (deleted)"), 1);
            EXPECT_EQ(std::memcmp(first->magic, LiveMicIPC::kMagic, 4), 0);
        }
        // The hold has ended: the next pass unmaps it.
        ASSERT_TRUE(waitForReaderPasses(source, 1));
        EXPECT_EQ(mappingsOf(path + " (deleted)"), 0);
        EXPECT_EQ(mappingsOf(path), 2); // the writer's and the source's
    }

    // Outside any block, a replaced mapping goes at the next pass.
    auto* second = source.header.load();
    writer.recreate();
    ASSERT_TRUE(qvtest::waitFor([&] { return source.header.load() != second; }));
    ASSERT_TRUE(waitForReaderPasses(source, 1));
    EXPECT_EQ(mappingsOf(path + " (deleted)"), 0);

    // A header that is not at 48 kHz is mapped again at every pass and never played.
    writer.ring().sampleRate.store(44100);
    auto* third = source.header.load();
    EXPECT_TRUE(qvtest::waitFor([&] { return source.header.load() != third; }));
}

TEST(LiveMicPlayback, PrimesThenPlaysTheSineAtTheHostRate)
{
    Player p(44100.0, 512);
    p.writer->start(7);
    int primedBlocks = 0;
    while (p.ring().readIndex.load() == 0 || p.buffer.getMagnitude(0, 0, p.block) == 0.0f)
    {
        p.step();
        ++primedBlocks;
        ASSERT_LT(primedBlocks, 200);
    }
    // Playback starts once 3840 frames (80 ms) are buffered: about 7 blocks of 512 at 44.1 kHz.
    EXPECT_GE(primedBlocks, 6);
    EXPECT_LE(primedBlocks, 9);

    // Playback starts from silence however long the priming took.
    EXPECT_LT(std::abs(p.buffer.getSample(0, 0)), 0.001f);
    EXPECT_LT(p.buffer.getMagnitude(0, 0, 100), 0.05f * 0.5f);

    // After the 50 ms fade-in, a 0.5 sine at 1 kHz: count zero crossings over one second.
    for (int i = 0; i < 10; ++i)
        p.step();
    int crossings = 0;
    float last = 0.0f, peak = 0.0f;
    const int blocks = static_cast<int>(44100 / 512);
    for (int i = 0; i < blocks; ++i)
    {
        p.step();
        for (int k = 0; k < p.block; ++k)
        {
            const float s = p.buffer.getSample(0, k);
            EXPECT_EQ(s, p.buffer.getSample(1, k));
            if ((last < 0.0f) != (s < 0.0f))
                ++crossings;
            last = s;
            peak = std::max(peak, std::abs(s));
        }
    }
    const double seconds = blocks * 512 / 44100.0;
    EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 3.0);
    EXPECT_NEAR(peak, 0.5f, 0.005f);
    EXPECT_NEAR(p.source.peakDb.load(), 20.0f * std::log10(0.5f), 0.1f);
    EXPECT_NEAR(p.source.rmsDb.load(), 20.0f * std::log10(0.5f / std::sqrt(2.0f)), 0.3f);
    EXPECT_EQ(p.ring().underrunCount.load(), 0u);
    EXPECT_EQ(p.ring().hostBlockSize.load(), 512u);
    EXPECT_EQ(p.ring().hostSampleRate.load(), 44100u);
    EXPECT_GT(p.ring().lastReadMs.load(), 0u);
    EXPECT_GT(p.ring().framesRead.load(), 48000u);
}

TEST(LiveMicPlayback, AHighHostRateWithLargeBlocksPlaysEveryFrameOfEachBlock)
{
    // 384 kHz in blocks of 32768 frames: each block takes a twelfth of its length from the
    // ring and converts it in one call, the whole block long.
    Player p(384000.0, 32768);
    p.writer->start(7);
    int primedBlocks = 0;
    while (p.ring().readIndex.load() == 0 || p.buffer.getMagnitude(0, 0, p.block) == 0.0f)
    {
        p.step();
        ASSERT_LT(++primedBlocks, 100);
    }
    for (int i = 0; i < 3; ++i)
        p.step();
    int crossings = 0, longestSilence = 0, silence = 0;
    float last = 0.0f;
    const int blocks = 12;
    for (int i = 0; i < blocks; ++i)
    {
        p.step();
        for (int k = 0; k < p.block; ++k)
        {
            const float s = p.buffer.getSample(0, k);
            silence = s == 0.0f ? silence + 1 : 0;
            longestSilence = std::max(longestSilence, silence);
            if ((last < 0.0f) != (s < 0.0f))
                ++crossings;
            last = s;
        }
    }
    EXPECT_LT(longestSilence, 4);
    // Within 1 %: the steering may still be moving the fill towards its target; a block
    // only partly played would lose most of its crossings.
    EXPECT_NEAR(crossings / 2.0 / (blocks * 32768 / 384000.0), 1000.0, 10.0);
    EXPECT_EQ(p.ring().underrunCount.load(), 0u);
}

TEST(LiveMicPlayback, DriftControlHoldsTheFillWithoutUnderruns)
{
    struct Case
    {
        double rate;
        int block;
        double offset;
        uint64_t packetFrames; // the writer's chunks: 960 as the engine writes 20 ms packets
    };
    for (const Case c : { Case { 44100.0, 512, 0.003, 1 }, Case { 44100.0, 512, -0.003, 1 }, Case { 48000.0, 64, 0.003, 1 },
                          Case { 48000.0, 64, -0.003, 1 }, Case { 96000.0, 256, -0.003, 1 }, Case { 44100.0, 512, 0.003, 960 },
                          Case { 48000.0, 256, -0.003, 960 } })
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.block << " frames, offset " << c.offset << ", chunks of "
                                        << c.packetFrames);
        Player p(c.rate, c.block);
        p.writer->start(3);
        const auto constant = [](uint64_t) { return 0.1f; };
        // Ten simulated minutes; the fill is checked once the steering has had five to learn
        // clock differences of 0.3 %, far beyond what phones show.
        const int blocks = static_cast<int>(600.0 * c.rate / c.block);
        const int settled = static_cast<int>(300.0 * c.rate / c.block);
        uint64_t low = UINT64_MAX, high = 0, underrunsAfterPriming = 0;
        for (int i = 0; i < blocks; ++i)
        {
            p.step(c.offset, constant, c.packetFrames);
            if (i == settled)
                underrunsAfterPriming = p.ring().underrunCount.load();
            if (i > settled)
            {
                const uint64_t fill = p.writer->fill();
                low = std::min(low, fill);
                high = std::max(high, fill);
            }
        }
        EXPECT_EQ(p.ring().underrunCount.load(), 0u);
        EXPECT_EQ(underrunsAfterPriming, 0u);
        EXPECT_EQ(p.ring().latencyTrimCount.load(), 0u);
        // The steering learns the clock difference: the fill settles on the 3840-frame
        // target itself, within a block and a packet either way.
        const double expected = 3840.0;
        const double blockFrames = c.block * 48000.0 / c.rate;
        const double chunk = static_cast<double>(c.packetFrames);
        EXPECT_GT(static_cast<double>(low), expected - 2 * blockFrames - chunk - 8) << low;
        EXPECT_LT(static_cast<double>(high), expected + 2 * blockFrames + chunk + 8) << high;
    }
}

TEST(LiveMicPlayback, ResynchronisesOnANewSessionARingRestartAndAReset)
{
    Player p(48000.0, 480);
    p.writer->start(1);
    for (int i = 0; i < 100; ++i)
        p.step();
    ASSERT_GT(p.ring().readIndex.load(), 0u);

    struct Case
    {
        const char* name;
        std::function<void(Player&)> cause;
    };
    const Case cases[] = {
        { "new generation", [](Player& q) { q.ring().generation.store(2); } },
        { "ring restart", [](Player& q) {
              q.ring().writeIndex.store(500);
          } },
        { "reset request", [](Player& q) { q.source.resetRequested.store(true); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 50; ++i)
            p.step();
        c.cause(p);
        p.ring().targetFrames.store(30000); // used as 24000
        const uint64_t w = p.ring().writeIndex.load();
        p.render();
        // This block already plays (silently: the gain starts again from zero) from there;
        // the converter takes its look-ahead on top of the block's 480 frames.
        const uint64_t start = w > 24000 ? w - 24000 : w;
        EXPECT_GE(p.ring().readIndex.load(), start);
        EXPECT_LE(p.ring().readIndex.load(), start + 490 + 2 * RateConverter::halfLength);
        // Silence while priming, then a fade-in over 50 ms from zero.
        EXPECT_EQ(p.buffer.getMagnitude(0, 0, p.block), 0.0f);
        p.ring().targetFrames.store(3840);
        p.source.resetRequested.store(true);
        p.render();
        int blocks = 0;
        while (p.buffer.getMagnitude(0, 0, p.block) == 0.0f && blocks < 100)
        {
            p.step();
            ++blocks;
        }
        ASSERT_LT(blocks, 100) << "playback never resumed";
        // The first block that sounds is inside the 2400-sample fade from zero: sample k
        // of the 0.5 sine is at most 0.5 x (k + 1) / 2400.
        bool fadesIn = true;
        for (int k = 0; k < p.block; ++k)
            fadesIn = fadesIn && std::abs(p.buffer.getSample(0, k)) <= 0.5f * static_cast<float>(k + 1) / 2400.0f + 1e-4f;
        EXPECT_TRUE(fadesIn);
    }
    EXPECT_EQ(p.ring().underrunCount.load(), 0u);
}

TEST(LiveMicPlayback, LateTrimCutsBackToTheTargetAndNeverBelowZero)
{
    {
        Player p(44100.0, 512);
        p.writer->start(1);
        p.writer->write(4000, [](uint64_t f) { return sine(f); });
        p.render(); // resync and prime
        p.render();
        p.writer->write(20000, [](uint64_t f) { return sine(f); });
        const uint64_t w = p.ring().writeIndex.load();
        p.render();
        EXPECT_EQ(p.ring().latencyTrimCount.load(), 1u);
        EXPECT_LT(w - p.ring().readIndex.load(), 3840u);
        EXPECT_GT(w - p.ring().readIndex.load(), 3840u - 600u);
    }
    {
        // Blocks of 30000 frames: the trim threshold, 48000 - 2 x 30000, is negative.
        Player p(48000.0, 30000);
        p.writer->start(1);
        p.writer->write(1000, [](uint64_t) { return 0.2f; });
        for (int i = 0; i < 5; ++i)
        {
            p.render();
            EXPECT_LE(p.ring().readIndex.load(), p.ring().writeIndex.load());
            p.writer->write(100, [](uint64_t) { return 0.2f; });
        }
        EXPECT_EQ(p.ring().latencyTrimCount.load(), 0u);
    }
}

TEST(LiveMicPlayback, BlocksOf32768FramesResynchroniseWithinOneBlockAfterAStall)
{
    for (const double rate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE(rate);
        Player p(rate, 32768);
        p.writer->start(1);
        for (int i = 0; i < 4; ++i)
            p.step();
        const uint64_t trimsBefore = p.ring().latencyTrimCount.load();

        // The host stalls while the engine writes on: three times what the ring holds.
        p.writer->write(153000, [](uint64_t f) { return sine(f); });
        p.step();
        const uint64_t lag = p.ring().writeIndex.load() - p.ring().readIndex.load();
        EXPECT_LE(lag, 48000u) << "the reader still reads overwritten frames";
        EXPECT_EQ(p.ring().latencyTrimCount.load(), trimsBefore + 1);
        EXPECT_GT(p.buffer.getMagnitude(0, 0, p.block), 0.0f);

        // It stays within the ring and plays on.
        const uint64_t underruns = p.ring().underrunCount.load();
        for (int i = 0; i < 10; ++i)
        {
            p.step();
            EXPECT_LE(p.ring().writeIndex.load() - p.ring().readIndex.load(), 48000u) << "block " << i;
            EXPECT_GT(p.buffer.getMagnitude(0, 0, p.block), 0.0f) << "block " << i;
        }
        EXPECT_EQ(p.ring().underrunCount.load(), underruns);
        EXPECT_EQ(p.ring().latencyTrimCount.load(), trimsBefore + 1);
    }
}

TEST(LiveMicPlayback, ARingHoldingNaNAndInfinityGivesFiniteOutputWithinFullScale)
{
    // Every seventh frame is NaN, +inf, -inf or a huge value; the rest a sine. Safe off at
    // +12 dB, so the gain alone would take the sine beyond full scale.
    const auto hostile = [](uint64_t f) { return qvtest::hostileEvery(f, 7, sine(f)); };
    for (const double rate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE(rate);
        Player p(rate, 512);
        p.source.safe.store(false);
        p.source.setGainDb(12.0f);
        p.writer->start(1);
        int sounding = 0;
        for (int i = 0; i < 100; ++i)
        {
            p.step(0.0, hostile);
            bool bounded = true;
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < p.block; ++k)
                {
                    const float s = p.buffer.getSample(c, k);
                    bounded = bounded && std::isfinite(s) && s >= -1.0f && s <= 1.0f;
                }
            ASSERT_TRUE(bounded) << "block " << i;
            ASSERT_TRUE(std::isfinite(p.source.peakDb.load()) && std::isfinite(p.source.rmsDb.load())) << "block " << i;
            sounding += p.buffer.getMagnitude(0, 0, p.block) > 0.0f ? 1 : 0;
        }
        EXPECT_GT(sounding, 80);
    }
}

TEST(LiveMicPlayback, GainSafeMuteAndMonitorOff)
{
    const auto dc = [](uint64_t) { return 0.25f; };
    struct Case
    {
        const char* name;
        float gainDb;
        bool safe, muted, monitor;
        float expected;
    };
    const Case cases[] = {
        { "0 dB", 0.0f, true, false, true, 0.25f },
        { "Safe holds +6 dB at unity", 6.0f, true, false, true, 0.25f },
        { "+6 dB without Safe", 6.0f, false, false, true, 0.25f * 1.99526f },
        { "-12 dB", -12.0f, true, false, true, 0.25f * 0.251189f },
        { "muted", 0.0f, true, true, true, 0.0f },
        { "monitor off", 0.0f, true, false, false, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Player p(44100.0, 441, c.monitor);
        p.source.setGainDb(c.gainDb);
        p.source.safe.store(c.safe);
        p.source.muted.store(c.muted);
        p.writer->start(1);
        for (int i = 0; i < 60; ++i)
            p.step(0.0, dc);
        EXPECT_NEAR(p.buffer.getSample(0, 440), c.expected, 1e-4f);
        EXPECT_NEAR(p.buffer.getSample(1, 17), c.expected, 1e-4f);
        // Meters are taken before the gain, so they move whatever the switches.
        EXPECT_NEAR(p.source.peakDb.load(), 20.0f * std::log10(0.25f), 0.01f);
        EXPECT_NEAR(p.source.scope[5].load(), 0.25f, 1e-4f);
        if (! c.monitor)
        {
            EXPECT_EQ(p.ring().readIndex.load(), 0u);
            EXPECT_EQ(p.ring().lastReadMs.load(), 0u);
            EXPECT_EQ(p.ring().framesRead.load(), 0u);
        }
    }
}

TEST(LiveMicPlayback, GainChangesRampOverFiftyMilliseconds)
{
    const auto dc = [](uint64_t) { return 0.5f; };
    Player p(44100.0, 441);
    p.writer->start(1);
    for (int i = 0; i < 60; ++i)
        p.step(0.0, dc);
    ASSERT_NEAR(p.buffer.getSample(0, 440), 0.5f, 1e-4f);
    p.source.setGainDb(-100.0f);
    std::vector<float> out;
    for (int i = 0; i < 6; ++i)
    {
        p.step(0.0, dc);
        for (int k = 0; k < p.block; ++k)
            out.push_back(p.buffer.getSample(0, k));
    }
    // 2205 samples from 0.5 down to 0, falling evenly.
    EXPECT_NEAR(out[0], 0.5f * (1.0f - 1.0f / 2205.0f), 1e-4f);
    EXPECT_NEAR(out[1102], 0.5f * (1.0f - 1103.0f / 2205.0f), 1e-3f);
    EXPECT_GT(out[2203], 0.0f);
    EXPECT_EQ(out[2204], 0.0f);
    EXPECT_EQ(out.back(), 0.0f);
}

TEST(LiveMicPlayback, StoppedSessionRampsToSilenceAndMetersFall)
{
    const auto dc = [](uint64_t) { return 0.5f; };
    Player p(48000.0, 480);
    p.writer->start(1);
    for (int i = 0; i < 60; ++i)
        p.step(0.0, dc);
    const float last = p.buffer.getSample(0, 479);
    const float peak = p.source.peakDb.load();
    p.writer->stop();
    p.render();
    EXPECT_NEAR(p.buffer.getSample(0, 0), last * (1.0f - 1.0f / 480.0f), 1e-6f);
    EXPECT_NEAR(p.buffer.getSample(1, 239), last * (1.0f - 240.0f / 480.0f), 1e-6f);
    EXPECT_EQ(p.buffer.getSample(0, 479), 0.0f);
    EXPECT_FLOAT_EQ(p.source.peakDb.load(), peak - 6.0f);
    p.render();
    EXPECT_EQ(p.buffer.getMagnitude(0, 0, 480), 0.0f);
    EXPECT_FLOAT_EQ(p.source.peakDb.load(), peak - 12.0f);
    for (int i = 0; i < 30; ++i)
        p.render();
    EXPECT_EQ(p.source.peakDb.load(), -100.0f);
    EXPECT_EQ(p.source.rmsDb.load(), -100.0f);
}

TEST(LiveMicPlayback, HostileHeaderValuesNeverReadOutsideTheRing)
{
    Player p(44100.0, 512);
    p.writer->start(1);
    std::mt19937_64 random(12345);
    const uint64_t specials[] = { 0, 1, 47999, 48000, 48001, 24000, 24001, UINT32_MAX, (1ull << 63), UINT64_MAX,
                                  UINT64_MAX - 100, UINT64_MAX - 48000 };
    auto pick = [&]() -> uint64_t {
        return random() % 2 ? specials[random() % std::size(specials)] : random();
    };
    for (int i = 0; i < 20000; ++i)
    {
        auto& r = p.ring();
        switch (random() % 8)
        {
            case 0: r.writeIndex.store(pick()); break;
            case 1: r.writeIndex.store(r.writeIndex.load() + random() % 100000); break;
            case 2: r.targetFrames.store(static_cast<uint32_t>(pick())); break;
            case 3: r.pluginSafetyFrames.store(static_cast<uint32_t>(pick())); break;
            case 4: r.generation.store(random() % 3); break;
            case 5: r.readIndex.store(pick()); break;
            case 6: p.source.resetRequested.store(random() % 2 == 0); break;
            default: p.writer->write(random() % 2000, [](uint64_t f) { return sine(f); }); break;
        }
        if (random() % 500 == 0)
            r.magic[random() % 4] ^= 1;
        if (random() % 500 == 0)
            r.version ^= 1;
        if (random() % 500 == 0)
            r.sampleRate.store(r.sampleRate.load() == 48000 ? 44100 : 48000);
        p.render();
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < p.block; ++k)
            {
                const float s = p.buffer.getSample(c, k);
                ASSERT_TRUE(std::isfinite(s) && s >= -1.0f && s <= 1.0f) << "block " << i;
            }
    }
}

TEST(LiveMicPlayback, TonesThroughTheMonitorWithSteadyDriftKeepPitchAndLevelWithoutImages)
{
    struct Case
    {
        double rate;
        int block;
        double offset; // the phone's clock against the host's
    };
    for (const Case c : { Case { 44100.0, 512, 0.0005 }, Case { 48000.0, 256, -0.0005 } })
    {
        double levelAt1k = 0;
        for (const double hz : { 1000.0, 10000.0, 18000.0, 20000.0 })
        {
            SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.block << " frames, offset " << c.offset << ", " << hz << " Hz");
            TimedPlayer p(c.rate, c.block);
            p.writer->start(1);
            const auto signal = [hz](uint64_t f) { return sine(f, hz); };
            // Half a minute for the steering to learn the clock and settle, in packets as the
            // engine writes and stamps them.
            for (int i = 0; i < static_cast<int>(30.0 * c.rate / c.block); ++i)
                p.stepStamped(c.offset, signal);
            std::vector<float> out;
            while (out.size() < 65536)
            {
                p.stepStamped(c.offset, signal);
                for (int k = 0; k < p.block; ++k)
                    out.push_back(p.buffer.getSample(0, k));
            }
            out.resize(65536);
            ASSERT_EQ(p.ring().underrunCount.load(), 0u);
            // The phone's tone at the phone's pitch: 0 cents off on average.
            const double heard = hz * (1.0 + c.offset);
            const auto f = qvtest::findTone(out, c.rate, heard, 0.2);
            EXPECT_NEAR(1200.0 * std::log2(f.hz / heard), 0.0, 0.1) << "cents";
            EXPECT_LE(qvtest::largestLineDb(out, c.rate, f.hz, 20.0, c.rate / 2.0), qvtest::convertedImageBoundDb);
            if (hz == 1000.0)
            {
                // THD+N as an analyser's tracking notch measures it: the tone fitted afresh
                // in each 8192-frame stretch (the steering lets the pitch follow the
                // phone's clock slowly), the worst stretch counted.
                double worst = -400.0;
                for (size_t at = 0; at + 8192 <= out.size(); at += 8192)
                    worst = std::max(worst, qvtest::findTone(std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(at),
                                                                                  out.begin() + static_cast<std::ptrdiff_t>(at + 8192)),
                                                              c.rate, f.hz, 0.05)
                                                .residualDb);
                EXPECT_LE(worst, -90.0) << "THD+N";
                EXPECT_NEAR(f.amplitude, 0.5, 0.001);
                levelAt1k = f.amplitude;
            }
            else
                EXPECT_NEAR(qvtest::dB(f.amplitude / levelAt1k), 0.0, 0.2) << "level against 1 kHz";
        }
    }
}

TEST(LiveMicPlayback, TheFillReturnsToItsTargetWithinSecondsAfterAnUnderrunABurstOrAnExtraPacket)
{
    struct Case
    {
        const char* name;
        int stallMs;          // the engine writes nothing for this long, then all it owes at once
        uint64_t extraFrames; // written at once on top (packets held in the network, or one too many)
        bool underruns;
    };
    const Case cases[] = {
        { "a stall of 150 ms: underrun, then the held packets in a burst", 150, 0, true },
        { "the link's delay falls by 30 ms: packets held in the network arrive at once", 0, 1440, false },
        { "a packet too many: a concealed one whose original came as well", 0, 960, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TimedPlayer p(48000.0, 256);
        p.writer->start(1);
        const auto signal = [](uint64_t f) { return sine(f); };
        const double offset = 0.0002;
        // Packets falling due within the stall arrive at its end; before a fall of the link's
        // delay every packet is held back by it.
        double eventAt = 1.0e9;
        const bool delayFalls = c.extraFrames == 1440;
        const auto late = [&](uint64_t k) {
            const double due = 0.02 * static_cast<double>(k + 1) / (1.0 + offset);
            if (delayFalls)
                return due < eventAt ? 0.03 : 0.0;
            return due >= eventAt && due < eventAt + c.stallMs / 1000.0 ? eventAt + c.stallMs / 1000.0 - due : 0.0;
        };
        double now = 0.0;
        const auto step = [&] {
            p.stepStamped(offset, signal, late);
            now += p.block / p.rate;
        };
        const auto blocksOf = [&](double seconds) { return static_cast<int>(seconds * p.rate / p.block); };
        // The mean fill (frames buffered after each block's read) over a stretch of blocks.
        const auto meanFill = [&](int blocks) {
            double sum = 0;
            for (int i = 0; i < blocks; ++i)
            {
                step();
                sum += static_cast<double>(p.writer->fill());
            }
            return sum / blocks;
        };
        for (int i = 0; i < blocksOf(40.0); ++i)
            step();
        const double before = meanFill(blocksOf(2.0));
        // Before each block's read the fill sits on its 3840-frame target; after it, a block lower.
        EXPECT_NEAR(before, 3840.0 - p.block, 96.0) << "the fill sits on its target";
        const uint64_t underruns = p.ring().underrunCount.load();

        // The event: a stall (the writer's clock runs on while nothing arrives, then what it
        // owes arrives at once), the packets the network held arriving at once, or one packet
        // too many.
        eventAt = now;
        for (int i = 0; i < blocksOf(c.stallMs / 1000.0); ++i)
            step();
        step();
        if (c.extraFrames > 0 && ! delayFalls)
            p.writer->write(c.extraFrames, signal);
        EXPECT_EQ(p.ring().underrunCount.load() > underruns, c.underruns);
        double peak = static_cast<double>(p.writer->fill());
        for (int i = 0; i < blocksOf(0.1); ++i)
        {
            step();
            peak = std::max(peak, static_cast<double>(p.writer->fill()));
        }
        // An underrun starts again on the writer's clock, at the target itself.
        if (! c.underruns)
        {
            EXPECT_GT(peak, before + 400.0) << "the event left audio above the target";
        }

        // Within four seconds the fill is back, and stays.
        // The latency is taken back without bending the pitch: the speed stays within 100 ppm
        // of the learnt clock ratio throughout.
        for (int i = 0; i < blocksOf(4.0); ++i)
        {
            step();
            ASSERT_LE(std::abs(p.source.readerSpeed() / p.source.learntSpeed() - 1.0), 100.0e-6) << "block " << i;
        }
        EXPECT_NEAR(meanFill(blocksOf(1.0)), before, 192.0) << "4 ms";
        EXPECT_NEAR(meanFill(blocksOf(10.0)), before, 96.0) << "2 ms";
        EXPECT_EQ(p.ring().underrunCount.load(), underruns + (c.underruns ? 1 : 0));
        // Only the underrun's start from silence cuts what the silence inserted.
        EXPECT_EQ(p.ring().latencyTrimCount.load(), c.underruns ? 1u : 0u);
    }
}

TEST(LiveMicPlayback, OfflineBlocksAddNothingAndRealTimeResumesFreshFromSilence)
{
    struct Case
    {
        const char* name;
        int offlineBlocks;
        double engineSeconds; // what the engine writes, in real time, while the host renders
        bool alternate;       // offline and real-time blocks in turn
    };
    const Case cases[] = {
        { "a bounce while the engine writes 3 s", 3000, 3.0, false },
        { "a bounce while the engine writes 0.3 s", 3000, 0.3, false },
        { "a bounce while the engine writes nothing", 3000, 0.0, false },
        { "offline and real time in turn", 401, 0.0, true },
    };
    const auto before = [](uint64_t) { return 0.3f; };
    const auto after = [](uint64_t) { return -0.3f; };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Player p(44100.0, 512);
        p.writer->start(1);
        for (int i = 0; i < 200; ++i)
            p.step(0.0, before, 960);
        ASSERT_NEAR(p.buffer.getSample(0, 100), 0.3f, 1e-3f);

        const auto& ring = p.ring();
        const uint64_t readIndex = ring.readIndex.load(), lastRead = ring.lastReadMs.load(),
                       framesRead = ring.framesRead.load(), underruns = ring.underrunCount.load();
        const uint64_t engineFrames = static_cast<uint64_t>(c.engineSeconds * 48000.0);
        for (int i = 0; i < c.offlineBlocks; ++i)
        {
            p.writer->write(engineFrames * (i + 1) / c.offlineBlocks - engineFrames * i / c.offlineBlocks, after);
            if (c.alternate && i % 2 == 1)
            {
                p.writer->write(470, before);
                p.render();
                continue;
            }
            for (int ch = 0; ch < 2; ++ch)
                p.buffer.clear(ch, 0, p.block);
            p.source.holdForOfflineBlock();
            ASSERT_EQ(p.buffer.getMagnitude(0, 0, p.block), 0.0f) << "block " << i;
            ASSERT_TRUE(p.source.renderedSilence());
        }
        if (! c.alternate)
        {
            // The ring as a stopped reader leaves it.
            EXPECT_EQ(ring.readIndex.load(), readIndex);
            EXPECT_EQ(ring.lastReadMs.load(), lastRead);
            EXPECT_EQ(ring.framesRead.load(), framesRead);
        }

        // Real time again: the first block plays from the engine's write position less the
        // start-up lag, from silence, and fades in; nothing from before the bounce follows.
        const uint64_t w = ring.writeIndex.load();
        const auto fresh = engineFrames > 3840 + 100 ? after : before;
        std::vector<float> out;
        for (int i = 0; i < 20; ++i)
        {
            p.step(0.0, fresh, 960);
            if (i == 0)
            {
                EXPECT_GE(ring.readIndex.load(), w - 3840);
                // The block's 557 ring frames and the converter's look-ahead.
                EXPECT_LE(ring.readIndex.load(), w - 3840 + 560 + 2 * RateConverter::halfLength);
            }
            for (int k = 0; k < p.block; ++k)
                out.push_back(p.buffer.getSample(0, k));
        }
        bool fadesIn = true, onlyFresh = true;
        for (size_t k = 0; k < out.size(); ++k)
        {
            fadesIn = fadesIn && std::abs(out[k]) <= 0.3f * static_cast<float>(k + 1) / 2205.0f + 1e-4f;
            onlyFresh = onlyFresh && out[k] * fresh(0) >= -1e-4f;
        }
        EXPECT_TRUE(fadesIn);
        EXPECT_TRUE(onlyFresh) << "stale audio from before the bounce";
        EXPECT_NEAR(out.back(), fresh(0), 1e-3f) << "playing at full level again";
        EXPECT_EQ(ring.underrunCount.load(), underruns);
    }
}

TEST(LiveMicPlayback, WaitsForMissingPacketsAddNoLatency)
{
    // The engine waits for a missing packet until the plug-in's fill nears its safety
    // margin, then writes the gap's concealment and the packets queued behind it at once.
    // What is played is no later for such a wait: the reader's distance behind the phone's
    // clock must stay what it is on a link without them.
    struct Case
    {
        const char* name;
        int waitMs;       // the writer writes nothing for this long, then all it owes
        double everySeconds;
    };
    const Case cases[] = {
        { "no waits", 0, 1.0 },
        { "a wait of 60 ms every second (20 ms packets, 2 % lost)", 60, 1.0 },
        { "a wait of 50 ms twice a second", 50, 0.5 },
    };
    double clean = 0.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TimedPlayer p(48000.0, 256);
        p.writer->start(1);
        const auto signal = [](uint64_t f) { return sine(f); };
        // Packet k falls due at (k + 1) x 20 ms; one falling due within a wait is held to its end.
        const auto late = [&c](uint64_t k) {
            if (c.waitMs == 0)
                return 0.0;
            const double due = 0.02 * static_cast<double>(k + 1);
            const double into = std::fmod(due, c.everySeconds);
            return into < c.waitMs / 1000.0 ? c.waitMs / 1000.0 - into : 0.0;
        };
        // How far the reader plays behind what the phone's clock has sent: the frames the
        // clock owes (one per host frame) less the read position, averaged over blocks.
        uint64_t owed = 0;
        double behind = 0.0;
        int measured = 0;
        const int blocks = static_cast<int>(90.0 * p.rate / p.block);
        for (int i = 0; i < blocks; ++i)
        {
            p.stepStamped(0.0, signal, late);
            owed += static_cast<uint64_t>(p.block);
            if (i > blocks / 2)
            {
                behind += static_cast<double>(owed - p.ring().readIndex.load());
                ++measured;
            }
        }
        behind /= measured;
        EXPECT_EQ(p.ring().underrunCount.load(), 0u);
        EXPECT_EQ(p.ring().latencyTrimCount.load(), 0u);
        if (c.waitMs == 0)
            clean = behind;
        else
            EXPECT_NEAR(behind, clean, 24.0) << "frames behind the phone's clock, against " << clean << " without waits";
    }
}

TEST(LiveMicPlayback, AnUnderrunFadesOutWhatTheRingHeldWithoutAClick)
{
    // The fourth difference of a 440 Hz tone at half scale is about 6e-6 at 48 kHz; a step in
    // its value or slope, as a cut to silence makes, shows in it a thousand times larger.
    const auto fourth = [](const std::vector<float>& x) { return qvtest::largestFourthDifference(x); };
    struct Case
    {
        double rate;
        int block;
        int startBlock; // where in the packet rhythm the stall begins
    };
    const Case cases[] = { { 48000.0, 256, 0 }, { 48000.0, 256, 1 }, { 48000.0, 256, 2 }, { 48000.0, 256, 3 },
                           { 44100.0, 512, 0 }, { 44100.0, 512, 1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.block << " frames, stall from block " << c.startBlock);
        TimedPlayer p(c.rate, c.block);
        p.writer->start(1);
        const auto signal = [](uint64_t f) { return sine(f, 440.0); };
        // From the stall on, what falls due within 150 ms arrives at their end.
        double stallFrom = 1.0e9;
        const auto late = [&stallFrom](uint64_t k) {
            const double due = 0.02 * static_cast<double>(k + 1);
            return due >= stallFrom && due < stallFrom + 0.15 ? stallFrom + 0.15 - due : 0.0;
        };
        for (int i = 0; i < static_cast<int>(10.0 * c.rate / c.block) + c.startBlock; ++i)
            p.stepStamped(0.0, signal, late);
        stallFrom = static_cast<double>(static_cast<int>(10.0 * c.rate / c.block) + c.startBlock) * c.block / c.rate;
        std::vector<float> out;
        const auto keep = [&] {
            for (int k = 0; k < p.block; ++k)
                out.push_back(p.buffer.getSample(0, k));
        };
        const uint64_t underruns = p.ring().underrunCount.load();
        // 150 ms without a write: the ring runs dry; then everything owed at once, and on.
        for (int i = 0; i < static_cast<int>(1.15 * c.rate / c.block); ++i)
        {
            p.stepStamped(0.0, signal, late);
            keep();
        }
        ASSERT_EQ(p.ring().underrunCount.load(), underruns + 1);
        EXPECT_LT(fourth(out), 1e-3) << "a click";
        // The tone ended and came back: the fade-out played what the ring held.
        EXPECT_GT(std::abs(out.front()) + std::abs(out[1]), 0.0f);
        EXPECT_NEAR(*std::max_element(out.end() - 4096, out.end()), 0.5f, 0.01f);
    }
}


TEST(LiveMicSteering, TheWritersClockIsLearntFromItsStampsAndTheToneStaysSteady)
{
    // Every host rate, block and clock offset of the targets, in simulated time: after 15 s
    // the speed is the clocks' ratio within 5 ppm, the tone's wow and flutter, pitch, delay
    // and THD+N are a studio's, and nothing is trimmed, spliced or underrun. On a quiet
    // machine, and on a busy one as the real-time bench found it: one block in ten starts
    // up to 3 ms late, writes come 50-300 us late and one in twenty up to 5 ms later still.
    // (There the wide young loop learnt 4096-frame blocks' clock hundreds of ppm wrong for a
    // second or two, and the latency error that left took the level past 15 s to undo; late
    // blocks and writes then moved the speed by 0.4-2 ppm within 100 ms: THD+N -82 to -95 dB.)
    // And on a quiet machine whose very first block starts a millisecond late: the host's
    // line anchored on it put the reader 48 frames too close to the writer, which the young
    // level could not take back before the clock settled, nor the settled one within 25 s
    // (the mean pitch 0.033 cents off at 48 kHz). And where every block of
    // the first second starts 0.3-1.3 ms late, as a busy machine's first second went: a
    // least-squares period that took those in held the learnt ratio tens of ppm off for ten
    // seconds (0.010-0.014 cents in four of the six cells at 48 kHz).
    std::vector<double> writeLate(5000);
    {
        std::mt19937 random(11);
        std::uniform_real_distribution<double> base(50.0e-6, 300.0e-6), tail(0.0, 5.0e-3), share(0.0, 1.0);
        for (auto& l : writeLate)
            l = base(random) + (share(random) < 0.05 ? tail(random) : 0.0);
    }
    enum class Machine
    {
        quiet,
        busy,
        lateFirstBlock,
        lateFirstSecond
    };
    std::mt19937 startLateness(5);
    for (const auto machine : { Machine::quiet, Machine::busy, Machine::lateFirstBlock, Machine::lateFirstSecond })
        for (const double rate : { 44100.0, 48000.0 })
            for (const int block : { 64, 512, 4096 })
                for (const double offset : { 0.0, 500.0e-6, -500.0e-6 })
                {
                    // A late first block only shows with the largest blocks: the lines of
                    // smaller ones have taken in several blocks by the time the reader starts.
                    // A late first second is met with blocks of 64 and 512 frames; 4096-frame
                    // blocks, one envelope event every third of a second, miss it still. Both
                    // at one host rate: the other adds time, not a fault.
                    const bool startsLate = machine == Machine::lateFirstBlock || machine == Machine::lateFirstSecond;
                    if ((startsLate && rate != 48000.0) || (machine == Machine::lateFirstBlock && block != 4096)
                        || (machine == Machine::lateFirstSecond && block == 4096))
                        continue;
                    const bool busy = machine == Machine::busy;
                    SCOPED_TRACE(testing::Message() << rate << " Hz, " << block << " frames, writer " << offset * 1e6 << " ppm"
                                                    << (busy ? ", a busy machine" : "")
                                                    << (machine == Machine::lateFirstBlock ? ", the first block 1 ms late" : "")
                                                    << (machine == Machine::lateFirstSecond ? ", the first second's blocks late" : ""));
                    TimedPlayer p(rate, block);
                    if (busy)
                        p.tailShare = 0.1, p.tailUs = 3000.0;
                    if (machine == Machine::lateFirstBlock)
                        p.nextBlockLateUs = 1000.0;
                    const std::function<double(uint64_t)> late = [&](uint64_t k) { return busy ? writeLate[k % writeLate.size()] : 0.0; };
                    p.writer->start(1);
                    const auto blocksOf = [&](double seconds) { return static_cast<int>(seconds * rate / block); };
                    for (int i = 0; i < blocksOf(15.0); ++i)
                    {
                        if (machine == Machine::lateFirstSecond && i < blocksOf(1.0))
                            p.nextBlockLateUs = std::uniform_real_distribution<double>(300.0, 1300.0)(startLateness);
                        p.stepStamped(offset, tone997, late);
                        ASSERT_LE(std::abs(p.source.readerSpeed() / p.source.learntSpeed() - 1.0), 100.0e-6) << "block " << i;
                    }
                    EXPECT_NEAR(p.source.clockEstimate().clockDifference(), offset, 5.0e-6) << "learnt within 15 s";
                    const auto underruns = p.ring().underrunCount.load(), trims = p.ring().latencyTrimCount.load();
                    const auto splices = p.source.spliceCount();
                    std::vector<float> out;
                    for (int i = 0; i < blocksOf(10.0); ++i)
                    {
                        p.stepStamped(offset, tone997, late);
                        ASSERT_LE(std::abs(p.source.readerSpeed() / p.source.learntSpeed() - 1.0), 100.0e-6);
                        for (int k = 0; k < block; ++k)
                            out.push_back(p.buffer.getSample(0, k));
                    }
                    EXPECT_EQ(p.ring().underrunCount.load(), underruns);
                    EXPECT_EQ(p.ring().latencyTrimCount.load(), trims);
                    EXPECT_EQ(p.source.spliceCount(), splices);
                    const auto figures = qvtest::measureSteadiness(out, rate, 997.0 * (1.0 + offset));
                    EXPECT_LE(figures.wowRmsPpm, 20.0);
                    EXPECT_LE(figures.wowPeakPpm, 50.0);
                    EXPECT_LE(std::abs(figures.meanCents), 0.01);
                    EXPECT_LE(figures.delayWanderUs, 200.0);
                    EXPECT_LE(figures.worstThdNDb, -100.0);
                }
}

TEST(LiveMicSteering, RecoveryTakesLatencyBackBySplicesWithoutBendingThePitch)
{
    struct Case
    {
        const char* name;
        std::function<double(uint64_t)> late; // seconds packet k becomes visible after it fell due
        bool underruns;
    };
    // The events start with packet 1000 (20 s in).
    const Case cases[] = {
        { "a stall of 150 ms: the ring runs dry, then the held packets in a burst",
          [](uint64_t k) { return k >= 1000 && k < 1008 ? 0.15 - 0.02 * static_cast<double>(k - 1000) : 0.0; }, true },
        { "the link's delay falls by 30 ms", [](uint64_t k) { return k < 1000 ? 0.03 : 0.0; }, false },
        { "the link's delay grows by 30 ms", [](uint64_t k) { return k < 1000 ? 0.0 : 0.03; }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TimedPlayer p(48000.0, 256);
        p.writer->start(1);
        const double offset = 200.0e-6;
        const auto blocksOf = [&](double seconds) { return static_cast<int>(seconds * p.rate / p.block); };
        // How far the reader is behind the writer's clock: its frames due less the read position.
        const auto behind = [&] {
            double sum = 0.0;
            const int blocks = blocksOf(1.0);
            for (int i = 0; i < blocks; ++i)
            {
                p.stepStamped(offset, tone997, c.late);
                sum += p.source.clockEstimate().writerPosition() - static_cast<double>(p.ring().readIndex.load());
            }
            return sum / blocks;
        };
        for (int i = 0; i < blocksOf(19.0); ++i)
            p.stepStamped(offset, tone997, c.late);
        const double before = behind();
        const auto underruns = p.ring().underrunCount.load();
        const auto splices = p.source.spliceCount();
        // Through the event and four seconds on, the speed never leaves the learnt ratio by
        // more than 100 ppm: the latency is taken back by splices.
        for (int i = 0; i < blocksOf(4.0); ++i)
        {
            p.stepStamped(offset, tone997, c.late);
            ASSERT_LE(std::abs(p.source.readerSpeed() / p.source.learntSpeed() - 1.0), 100.0e-6) << "block " << i;
        }
        // An underrun starts again on the writer's clock; a new link delay is taken back by splices.
        EXPECT_EQ(p.ring().underrunCount.load() > underruns, c.underruns);
        EXPECT_EQ(p.source.spliceCount() > splices, ! c.underruns);
        EXPECT_NEAR(p.source.clockEstimate().clockDifference(), offset, 10.0e-6);
        // The distance behind the writer's clock (as its stamps show it, the link's delay
        // included) is what it was, within 2 ms.
        EXPECT_NEAR(behind(), before, 96.0);
    }
}

TEST(LiveMicSteering, ArrivalJitterDoesNotReachTheSpeed)
{
    // Packets visible 2 to 18 ms after they fall due (10 +- 8 ms), in order: the stamps
    // carry the jitter, the learnt ratio must not, once the loop has settled on such a link
    // (its bandwidth narrows for the envelope's noise within about 25 s).
    TimedPlayer p(48000.0, 256, 500.0);
    p.writer->start(1);
    const auto lateness = tenPlusMinusEightMs(7);
    const auto late = [&](uint64_t k) { return lateness[k % lateness.size()]; };
    const double offset = -300.0e-6;
    std::vector<double> deviations;
    for (int i = 0; i < static_cast<int>(60.0 * p.rate / p.block); ++i)
    {
        p.stepStamped(offset, tone997, late);
        if (i > static_cast<int>(25.0 * p.rate / p.block))
            deviations.push_back(std::abs(p.source.readerSpeed() / (1.0 + offset) - 1.0));
    }
    std::sort(deviations.begin(), deviations.end());
    EXPECT_LE(deviations[deviations.size() * 999 / 1000], 100.0e-6) << "p99.9 of the speed's deviation";
    EXPECT_EQ(p.ring().underrunCount.load(), 0u);
}

TEST(LiveMicSteering, OnAJitteryLinkALatencyErrorBendsTheSettledSpeedByTenPpmAtMost)
{
    // Packets visible 2 to 18 ms after they fall due (10 +- 8 ms), and from 20 s on 1.5 ms
    // later still (a link whose delay grew by less than a splice takes back): the settled
    // level takes that latency back at 10 ppm at most on top of the learnt ratio (20 ppm
    // elsewhere), where the learnt ratio itself is tens of ppm off for the first 20 s or so
    // of such a link.
    TimedPlayer p(48000.0, 256, 150.0);
    p.writer->start(1);
    const auto lateness = tenPlusMinusEightMs(3);
    const auto late = [&](uint64_t k) { return lateness[k % lateness.size()] + (k >= 1000 ? 0.0015 : 0.0); };
    const int perSecond = static_cast<int>(p.rate / p.block);
    double worst = 0.0;
    for (int i = 1; i <= 45 * perSecond; ++i)
    {
        p.stepStamped(0.0, tone997, late);
        if (i > 20 * perSecond)
            worst = std::max(worst, std::abs(p.source.levelShare()));
    }
    EXPECT_LE(worst, 10.0e-6) << "the level's largest correction";
    EXPECT_EQ(p.ring().underrunCount.load(), 0u);
}

TEST(LiveMicSteering, TheSettledPitchHoldsOnAJitteryLink)
{
    // Packets visible 2 to 18 ms after they fall due (10 +- 8 ms): from 20 s on, the mean
    // speed of every second (the pitch a listener hears) stays within 25 ppm (0.043 cents) of
    // the writer's clock. The start-up's latency error is spliced back while the clock is
    // young, so the settled level has little to take back and bends the speed by 10 ppm at most.
    for (const double offset : { 0.0, 300.0e-6 })
        for (const unsigned seed : { 1u, 2u })
        {
            SCOPED_TRACE(testing::Message() << offset * 1e6 << " ppm, seed " << seed);
            TimedPlayer p(48000.0, 256, 150.0);
            p.writer->start(1);
            const auto lateness = tenPlusMinusEightMs(seed);
            const auto late = [&](uint64_t k) { return lateness[k % lateness.size()]; };
            const int perSecond = static_cast<int>(p.rate / p.block);
            double sum = 0.0;
            double worst = 0.0;
            for (int i = 1; i <= 50 * perSecond; ++i)
            {
                p.stepStamped(offset, tone997, late);
                sum += p.source.readerSpeed() / (1.0 + offset) - 1.0;
                if (i % perSecond == 0)
                {
                    if (i / perSecond > 20)
                        worst = std::max(worst, std::abs(sum / perSecond));
                    sum = 0.0;
                }
            }
            EXPECT_LE(worst, 25.0e-6) << "the mean speed's largest error over a second";
            EXPECT_EQ(p.ring().underrunCount.load(), 0u);
        }
}
