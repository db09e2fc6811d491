// Offline blocks (a bounce) of take sync and the preview while their take is handed over
// underneath them: the auto-load of a new upload or a deleted take arriving while the
// block waits for a slow read. Each host block waits at most one deadline in all, a block
// whose take changed plays what it had and waits no more, and the next block starts on
// the new take; a read that never finishes costs one deadline per block, never more, also
// when take sync and the preview both wait inside one block.

#include "processor/PluginProcessor.h"
#include "MessagePump.h"
#include "StandInReader.h"
#include "WavFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

namespace
{
using BounceClock = std::chrono::steady_clock;

constexpr double bounceRate = 48000.0;
constexpr float oldValue = 0.25f;
constexpr float newValue = 0.5f;
constexpr juce::int64 takeFrames = 48000 * 60;

struct BounceHead : juce::AudioPlayHead
{
    int64_t samples = 0;
    std::function<void()> onBlock; // runs when a block asks for its position, as it begins

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (onBlock)
            onBlock();
        PositionInfo info;
        info.setIsPlaying(true);
        info.setTimeInSamples(samples);
        return info;
    }
};

/** Holds every read of a stand-in reader until the test lets it go. */
struct Gate
{
    juce::WaitableEvent opened { true };
    void hold() { opened.wait(-1); }
};

/** Opens the gate when it goes: declared after the processor, so that the processor's
    read-ahead threads are let out of their reads before they are waited for. */
struct GateOpener
{
    std::shared_ptr<Gate> gate;
    ~GateOpener() { gate->opened.signal(); }
};

/** Runs one change on a thread of its own (standing in for the message thread, which
    hands takes over) when a read asks for it, and holds that read until it is done. */
class Changer
{
public:
    explicit Changer(std::function<void()> what) : change(std::move(what)) {}
    ~Changer() { finish(); }

    /** No change starts after this; one under way is waited for. */
    void finish()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            started = true;
        }
        if (thread.joinable())
            thread.join();
    }

    /** From inside a read: makes the change happen now, and returns once it has. */
    void changeNow()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (started)
            return;
        started = true;
        thread = std::thread([this] {
            change();
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
            doneChanged.notify_all();
        });
        doneChanged.wait_for(lock, std::chrono::seconds(5), [this] { return done; });
    }

    bool happened()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return done;
    }

private:
    std::function<void()> change;
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool started = false;
    bool done = false;
    std::thread thread;
};

/** A slow disk under the old take: each read takes 15 ms, and the changeAt'th read (from 1)
    hands the next take over before it returns. No read starts before the block does: a
    read-ahead left to run while the test sets up would reach the change first on a loaded
    machine. */
struct ChangeOnRead
{
    ChangeOnRead(int at, std::function<void()> change) : changeAt(at), changer(std::move(change)) {}

    void onRead()
    {
        blockBegan.wait(10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        if (reads.fetch_add(1) + 1 == changeAt)
            changer.changeNow();
    }

    const int changeAt;
    juce::WaitableEvent blockBegan { true };
    std::atomic<int> reads { 0 };
    Changer changer;
};

juce::File writeLevelWav(const juce::File& file, float value, int frames)
{
    const auto bytes = float32WavBytes(2, 48000, static_cast<uint32_t>(frames), [value](int, int) { return value; });
    file.replaceWithData(bytes.data(), bytes.size());
    return file;
}

struct Bounce
{
    std::unique_ptr<QuorvinPluginAudioProcessor> p = std::make_unique<QuorvinPluginAudioProcessor>();
    BounceHead head;
    int block;

    Bounce(int blockSize, int limitMs) : block(blockSize)
    {
        p->setPlayHead(&head);
        p->setRateAndBufferSizeDetails(bounceRate, blockSize);
        p->prepareToPlay(bounceRate, blockSize);
        p->setNonRealtime(true);
        p->offlineBlockLimitMs.store(limitMs);
    }

    ~Bounce()
    {
        p->setPlayHead(nullptr);
        p.reset();
        qvtest::pumpMessages();
    }

    /** One offline block at host frame `at` and how long it took. */
    juce::AudioBuffer<float> process(int64_t at, double& ms)
    {
        head.samples = at;
        juce::AudioBuffer<float> buffer(2, block);
        buffer.clear();
        juce::MidiBuffer midi;
        const auto began = BounceClock::now();
        p->processBlock(buffer, midi);
        ms = std::chrono::duration<double, std::milli>(BounceClock::now() - began).count();
        return buffer;
    }
};

/** How many frames hold value, how many are silent, how many hold anything else. */
struct FrameCounts
{
    int value = 0, silent = 0, other = 0;
};

FrameCounts countFrames(const juce::AudioBuffer<float>& out, float value)
{
    FrameCounts c;
    for (int ch = 0; ch < out.getNumChannels(); ++ch)
        for (int i = 0; i < out.getNumSamples(); ++i)
        {
            const float v = out.getSample(ch, i);
            if (v == value)
                ++c.value;
            else if (v == 0.0f)
                ++c.silent;
            else
                ++c.other;
        }
    return c;
}

/** The first frame of channel 0 that does not hold value. */
int firstFrameNotHolding(const juce::AudioBuffer<float>& out, float value)
{
    for (int i = 0; i < out.getNumSamples(); ++i)
        if (out.getSample(0, i) != value)
            return i;
    return out.getNumSamples();
}

Take takeNamed(const juce::String& id, const juce::File& file = {}, bool missing = false)
{
    Take take;
    take.takeId = id;
    take.audioFile = file;
    take.audioMissing = missing;
    take.anchors.push_back({ 0, 0.0, 48000.0, 0, true }); // take frame 0 at host frame 0
    return take;
}

enum class BouncePath
{
    takeSync,
    preview
};

struct BounceCase
{
    BouncePath path;
    bool deleted;  // the take goes, rather than a new one arriving
    int block;
    int64_t at;    // the host frame (take sync) or take frame (preview) the block starts at
    int changeAt;  // the change comes when the read-ahead reads this many'th block (from 1)
};
} // namespace

TEST(OfflineBounce, ATakeHandedOverInsideABlockEndsItsWaitsAndTheNextBlockPlaysTheNewOne)
{
    // Every read takes 15 ms (a slow disk), and the read of the changeAt'th block hands the
    // new take over (or the deleted one) while the block renders: the block must not wait
    // for its old take's blocks any more, which no read-ahead reads now.
    const int limitMs = 3000;
    std::vector<BounceCase> cases;
    for (const BouncePath path : { BouncePath::takeSync, BouncePath::preview })
        for (const bool deleted : { false, true })
        {
            // 1024 frames straddling the second read-ahead block at three offsets, and from its start.
            for (const int64_t at : { 4096 - 768, 4096 - 512, 4096 - 256, 4096 })
                cases.push_back({ path, deleted, 1024, at, at == 4096 ? 1 : 2 });
            // 16384 frames: the change at the first, second, third and fourth read.
            for (const int changeAt : { 1, 2, 3, 4 })
                cases.push_back({ path, deleted, 16384, 0, changeAt });
        }

    juce::TemporaryFile newWav(".wav");
    writeLevelWav(newWav.getFile(), newValue, 48000 * 2);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.path == BouncePath::takeSync ? "take sync" : "preview") + (c.deleted ? ", deleted" : ", replaced")
                     + ", block " + juce::String(c.block) + " at " + juce::String(c.at) + ", change at read "
                     + juce::String(c.changeAt));
        Bounce b(c.block, limitMs);
        const Take next = c.deleted ? takeNamed("old", {}, true) : takeNamed("new", newWav.getFile());
        // Shared with the old take's reader, which the read-ahead thread may still hold
        // when this case ends.
        auto hook = std::make_shared<ChangeOnRead>(c.changeAt, [processor = b.p.get(), next] { processor->loadTake(next); });
        auto slowOld = [hook](StandInReader& reader) { reader.beforeRead = [hook] { hook->onRead(); }; };
        const bool syncSlow = c.path == BouncePath::takeSync;
        b.p->takeSync.setReaderOpener([slowOld, syncSlow](const Take& take) -> std::unique_ptr<juce::AudioFormatReader> {
            if (take.audioMissing)
                return nullptr;
            auto reader = std::make_unique<StandInReader>(48000.0, 2, takeFrames, take.takeId == "old" ? oldValue : newValue);
            if (take.takeId == "old" && syncSlow)
                slowOld(*reader);
            return reader;
        });

        if (c.path == BouncePath::takeSync)
        {
            b.p->takeSync.enabled.store(true);
            b.p->loadTake(takeNamed("old"));
        }
        else
        {
            auto reader = std::make_shared<StandInReader>(48000.0, 2, takeFrames, oldValue);
            slowOld(*reader);
            b.p->transport.setSource(reader);
            b.p->transport.setPosition(static_cast<double>(c.at) / 48000.0);
            b.p->transport.start();
            b.p->previewPlaying.store(true);
        }

        double ms = 0.0;
        b.head.onBlock = [hook] { hook->blockBegan.signal(); };
        const auto changed = b.process(c.path == BouncePath::takeSync ? c.at : 0, ms);
        // The block may see the new take before the changer's thread has noted its change
        // done: that thread is waited for first.
        hook->changer.finish();
        EXPECT_TRUE(hook->changer.happened());
        EXPECT_LT(ms, limitMs) << "the block whose take changed waited on";
        // What it had: the old take's frames up to the change, silence after them.
        const auto heard = countFrames(changed, oldValue);
        EXPECT_EQ(heard.other, 0);
        EXPECT_GE(firstFrameNotHolding(changed, oldValue), std::min<int>(c.block, (c.changeAt - 1) * 4096 - 32 - static_cast<int>(c.at)));

        // The next block starts on the new take (the preview from its first frame, once played).
        if (c.path == BouncePath::preview && ! c.deleted)
        {
            b.p->transport.start();
            b.p->previewPlaying.store(true);
        }
        double nextMs = 0.0;
        const auto after = b.process(c.path == BouncePath::takeSync ? c.at + c.block : 0, nextMs);
        EXPECT_LT(nextMs, limitMs);
        if (c.deleted)
            EXPECT_EQ(countFrames(after, 0.0f).value, 2 * c.block) << "a deleted take still sounds";
        else
            EXPECT_EQ(countFrames(after, newValue).value, 2 * c.block) << "the next block does not play the new take whole";
        std::printf("    %s, %s, %5d frames, change at read %d: %.0f ms, next block %.0f ms\n",
                    c.path == BouncePath::takeSync ? "take sync" : "preview  ", c.deleted ? "deleted " : "replaced", c.block,
                    c.changeAt, ms, nextMs);
    }
}

TEST(OfflineBounce, AReadThatNeverFinishesCostsOneDeadlinePerBlockForBothTogether)
{
    // Take sync and the preview both on a reader whose reads never return: the block in
    // which the preview fades out after a stop, while take sync plays, waits for both, and
    // still only until the one deadline of the block.
    const int limitMs = 500;
    for (const int block : { 1024, 16384 })
    {
        SCOPED_TRACE(block);
        auto gate = std::make_shared<Gate>();
        Bounce b(block, limitMs);
        const GateOpener letGo { gate };
        b.p->takeSync.setReaderOpener([gate](const Take&) -> std::unique_ptr<juce::AudioFormatReader> {
            auto reader = std::make_unique<StandInReader>(48000.0, 2, takeFrames, oldValue);
            reader->beforeRead = [gate] { gate->hold(); };
            return reader;
        });
        auto stuck = std::make_shared<StandInReader>(48000.0, 2, takeFrames, oldValue);
        stuck->beforeRead = [gate] { gate->hold(); };
        b.p->transport.setSource(stuck);
        b.p->transport.start();
        b.p->previewPlaying.store(true);

        double ms = 0.0;
        auto out = b.process(0, ms);
        EXPECT_EQ(countFrames(out, 0.0f).value, 2 * block);
        EXPECT_GE(ms, limitMs - 50);
        EXPECT_LT(ms, limitMs + 500) << "one block waited longer than its deadline";
        const double previewMs = ms;

        b.p->takeSync.enabled.store(true);
        b.p->loadTake(takeNamed("stuck"));
        b.p->transport.setSource(stuck); // the preview's fade-out block reads the stuck reader too
        b.p->transport.start();
        b.p->previewPlaying.store(true);
        b.process(0, ms);
        b.p->previewPlaying.store(false); // Stop: the next block fades the preview out while take sync plays
        out = b.process(block, ms);
        EXPECT_EQ(countFrames(out, 0.0f).value, 2 * block);
        EXPECT_LT(ms, limitMs + 500) << "take sync and the preview waited a deadline each";
        std::printf("    %5d frames, reads never finish: preview block %.0f ms, take sync and preview block %.0f ms (deadline %d ms)\n",
                    block, previewMs, ms, limitMs);
    }
}

TEST(OfflineBounce, TheRealDeadlineOfABlockIsTenSecondsInAll)
{
    // Once, at the real limit: a take sync block of 1024 frames (four chunks, each of which
    // waited up to 10 s on its own before) whose reads never finish.
    ASSERT_EQ(OfflineDeadline::blockLimitMs, 10000);
    auto gate = std::make_shared<Gate>();
    Bounce b(1024, OfflineDeadline::blockLimitMs);
    const GateOpener letGo { gate };
    b.p->takeSync.setReaderOpener([gate](const Take&) -> std::unique_ptr<juce::AudioFormatReader> {
        auto reader = std::make_unique<StandInReader>(48000.0, 2, takeFrames, oldValue);
        reader->beforeRead = [gate] { gate->hold(); };
        return reader;
    });
    b.p->takeSync.enabled.store(true);
    b.p->loadTake(takeNamed("stuck"));
    double ms = 0.0;
    const auto out = b.process(0, ms);
    EXPECT_EQ(countFrames(out, 0.0f).value, 2 * 1024);
    EXPECT_GE(ms, 9900.0);
    EXPECT_LE(ms, 10500.0) << "the block waited longer than 10 s";
    std::printf("    1024 frames, reads never finish: the block took %.0f ms (limit 10000 ms)\n", ms);
}
