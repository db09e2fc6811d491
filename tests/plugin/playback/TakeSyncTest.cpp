// Take sync in the processor's audio callback: a known ramp played in time with a
// simulated host timeline at 48 and 44.1 kHz, sample-exact within the linear
// interpolation's rounding, silent outside its anchors, through seeks, loops, a take
// change and a file truncated while it plays; and the renderer's own rules (position
// rule, prefetch window, generations, deferred release) on its own.

#include "audio/FiniteSamples.h"
#include "processor/PluginProcessor.h"
#include "HostileSamples.h"
#include "MessagePump.h"
#include "RealtimeProbe.h"
#include "WavFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <unistd.h>

namespace
{
constexpr double rampStep = 1.0e-5;  // the ramp's value at take frame k is k x rampStep

/** A 32-bit float WAV of the given channels whose channel c at frame k holds (k + c x offset) x rampStep. */
juce::File writeRamp(const juce::File& file, double rate, int channels, int frames, int channelOffset = 0)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto* stream = file.createOutputStream().release();
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream, rate, static_cast<unsigned>(channels), 32, {}, 0));
    if (writer == nullptr)
    {
        delete stream;
        ADD_FAILURE() << "no WAV writer";
        return file;
    }
    juce::AudioBuffer<float> data(channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < frames; ++k)
            data.setSample(c, k, static_cast<float>((k + c * channelOffset) * rampStep));
    writer->writeFromAudioSampleBuffer(data, 0, frames);
    return file;
}

/** The generation of the renderer's published take, 0 while none is published. A replaced
    Info may be freed at any moment outside the renderer's epoch, so it is read inside it,
    as the audio thread reads it. */
uint64_t publishedGeneration(TakeSyncRenderer& renderer)
{
    const ThreadEpoch::Scope inUse(renderer.audioEpoch);
    const auto* info = inUse.load(renderer.current);
    return info != nullptr ? info->generation : 0;
}

/** The first frames of the blocks in Ready slots, in order, each block once. A slot's frame
    is read while this thread holds the slot claimed as the audio thread claims it, since
    the read-ahead thread may free and refill a slot it finds Ready; meanwhile it does not
    count the claimed block as present and may read it into a second slot. */
std::vector<int64_t> readySlotStarts(TakeSyncRenderer& renderer)
{
    std::vector<int64_t> starts;
    for (auto& slot : renderer.slots)
    {
        auto expected = TakeSyncRenderer::SlotState::Ready;
        if (! slot.state.compare_exchange_strong(expected, TakeSyncRenderer::SlotState::Reading, std::memory_order_acquire))
            continue;
        starts.push_back(slot.startFrame);
        slot.state.store(TakeSyncRenderer::SlotState::Ready, std::memory_order_release);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

struct HostHead : juce::AudioPlayHead
{
    int64_t samples = 0;
    bool playing = true;
    bool hasTime = true;

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(playing);
        if (hasTime)
            info.setTimeInSamples(samples);
        return info;
    }
};

struct SyncFixture
{
    juce::File folder = juce::File::createTempFile("take-sync");
    std::unique_ptr<QuorvinPluginAudioProcessor> p;
    HostHead head;
    double hostRate;
    int block;

    explicit SyncFixture(double rate = 48000.0, int blockSize = 512) : hostRate(rate), block(blockSize)
    {
        folder.createDirectory();
        p = std::make_unique<QuorvinPluginAudioProcessor>();
        p->takeLibrary.setDirectory(folder);
        p->setPlayHead(&head);
        p->setRateAndBufferSizeDetails(rate, blockSize);
        p->prepareToPlay(rate, blockSize);
        p->takeSync.enabled.store(true);
    }

    ~SyncFixture()
    {
        p->setPlayHead(nullptr);
        p.reset();
        qvtest::pumpMessages();
        folder.deleteRecursively();
    }

    /** Loads a take of the file with the given anchors and waits until the renderer publishes it. */
    void load(const juce::File& wav, std::vector<TakeSyncAnchor> anchors, const juce::String& id = "ramp")
    {
        Take take;
        take.takeId = id;
        take.audioFile = wav;
        take.anchors = std::move(anchors);
        // By generation, not address: a replaced Info may be freed and its memory reused.
        const uint64_t generation = publishedGeneration(p->takeSync);
        p->loadTake(take);
        ASSERT_TRUE(qvtest::pumpUntil([&] { return publishedGeneration(p->takeSync) > generation; }));
    }

    /** One block at host position `at`, silent input; returns the output. */
    juce::AudioBuffer<float> process(int64_t at, int channels = 2)
    {
        head.samples = at;
        juce::AudioBuffer<float> buffer(channels, block);
        buffer.clear();
        juce::MidiBuffer midi;
        p->processBlock(buffer, midi);
        return buffer;
    }

    /** Processes the block at `at` until the prefetch thread has it ready (bounded). */
    juce::AudioBuffer<float> processWhenReady(int64_t at, const std::function<bool(const juce::AudioBuffer<float>&)>& ready)
    {
        juce::AudioBuffer<float> out;
        for (int i = 0; i < 2000; ++i)
        {
            out = process(at);
            if (ready(out))
                return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "block at " << at << " never became ready";
        return out;
    }
};

TakeSyncAnchor anchorAt(int64_t frame, double hostSeconds, bool usable = true)
{
    return { frame, hostSeconds, 48000.0, 0, usable };
}

/** Checks that each frame of channel c within the take is the ramp at take position
    p0 + i x step, and that each frame outside it is silent; returns how many frames within
    the take hold the ramp. A silent frame within the take (a block not read ahead yet)
    fails the check. */
int checkRampFrames(const juce::AudioBuffer<float>& out, int c, double p0, double step, int64_t length, int offset = 0)
{
    int exact = 0;
    for (int i = 0; i < out.getNumSamples(); ++i)
    {
        const double p = p0 + i * step;
        const float got = out.getSample(c, i);
        if (p < 0 || p >= static_cast<double>(length))
        {
            EXPECT_EQ(got, 0.0f) << "frame " << i << " outside the take";
            continue;
        }
        const double expected = (p + offset) * rampStep;
        if (got == 0.0f && expected != 0.0)
        {
            ADD_FAILURE() << "frame " << i << " at take position " << p << " is silent";
            continue;
        }
        const double tolerance = 2.0e-7 + expected * 1.0e-6;
        EXPECT_NEAR(got, expected, tolerance) << "frame " << i << " at take position " << p;
        if (std::abs(got - expected) <= tolerance)
            ++exact;
    }
    return exact;
}

bool fullyPlayed(const juce::AudioBuffer<float>& out)
{
    for (int i = 0; i < out.getNumSamples(); ++i)
        if (out.getSample(0, i) == 0.0f)
            return false;
    return true;
}
} // namespace

TEST(TakeSync, RampFollowsTheHostTimelineAtBothRates)
{
    for (const double hostRate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE(hostRate);
        SyncFixture f(hostRate);
        const int length = 96000;
        const auto wav = writeRamp(f.folder.getChildFile("ramp.wav"), 48000.0, 2, length, 7);
        // Take frame 0 sounds at host 1 s; a second anchor restarts the ramp's second half at 3 s.
        f.load(wav, { anchorAt(0, 1.0), anchorAt(48000, 3.0) });
        const double step = 48000.0 / hostRate;

        // Before the first anchor: silence.
        const auto before = f.process(static_cast<int64_t>(0.5 * hostRate));
        EXPECT_EQ(before.getMagnitude(0, f.block), 0.0f);

        // Through the first anchor's span, block after block.
        const auto start = static_cast<int64_t>(1.25 * hostRate);
        for (int64_t at = start; at < start + 40 * f.block; at += f.block)
        {
            const auto out = f.processWhenReady(at, fullyPlayed);
            const double p0 = 48000.0 * (static_cast<double>(at) / hostRate - 1.0);
            EXPECT_EQ(checkRampFrames(out, 0, p0, step, 48000), f.block);
            EXPECT_EQ(checkRampFrames(out, 1, p0, step, 48000, 7), f.block);
        }

        // Between the end of the first span (frame 48000, host 2 s) and the second anchor: silence.
        EXPECT_EQ(f.process(static_cast<int64_t>(2.5 * hostRate)).getMagnitude(0, f.block), 0.0f);

        // From the second anchor on.
        const auto second = static_cast<int64_t>(3.1 * hostRate);
        const auto out = f.processWhenReady(second, fullyPlayed);
        EXPECT_EQ(checkRampFrames(out, 0, 48000.0 + 48000.0 * (static_cast<double>(second) / hostRate - 3.0), step, length),
                  f.block);

        // After the end of the take: silence.
        EXPECT_EQ(f.process(static_cast<int64_t>(4.5 * hostRate)).getMagnitude(0, f.block), 0.0f);
    }
}

TEST(TakeSync, NothingPlaysWhenStoppedDisabledWithoutTimeOrWhilePreviewing)
{
    SyncFixture f;
    const auto wav = writeRamp(f.folder.getChildFile("ramp.wav"), 48000.0, 1, 48000);
    f.load(wav, { anchorAt(0, 0.0) });
    ASSERT_TRUE(fullyPlayed(f.processWhenReady(4800, fullyPlayed)));

    f.head.playing = false;
    EXPECT_EQ(f.process(4800).getMagnitude(0, f.block), 0.0f);
    f.head.playing = true;
    f.head.hasTime = false;
    EXPECT_EQ(f.process(4800).getMagnitude(0, f.block), 0.0f);
    f.head.hasTime = true;
    f.p->takeSync.enabled.store(false);
    EXPECT_EQ(f.process(4800).getMagnitude(0, f.block), 0.0f);
    f.p->takeSync.enabled.store(true);
    EXPECT_GT(f.process(4800).getMagnitude(0, f.block), 0.0f);

    // While the preview plays, take sync is silent: the output is the preview alone. The
    // preview starts at the take's beginning, where the ramp stays below 4800 x rampStep;
    // take sync at host 4800 would add at least that much to every frame.
    ASSERT_NE(f.p->readerSource, nullptr);
    f.p->transport.setPosition(0.0);
    f.p->transport.start();
    f.p->previewPlaying.store(true);
    ASSERT_TRUE(f.p->transport.isPlaying());
    bool previewHeard = false;
    for (int i = 0; i < 2000 && ! previewHeard; ++i)
    {
        const auto previewing = f.process(4800);
        ASSERT_LT(previewing.getMagnitude(0, 0, f.block), static_cast<float>(4800 * rampStep)) << "take sync played along";
        previewHeard = previewing.getMagnitude(0, 0, f.block) > 0.0f;
        if (! previewHeard)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(previewHeard);
}

TEST(TakeSync, MonoTakeFillsEveryOutputChannel)
{
    // A block of four channels: channels 1 to 3 repeat the take's only channel.
    SyncFixture f(48000.0, 256);
    const auto wav = writeRamp(f.folder.getChildFile("mono.wav"), 48000.0, 1, 20000);
    f.load(wav, { anchorAt(0, 0.0) });
    f.head.samples = 1000;
    juce::AudioBuffer<float> out;
    for (int i = 0; i < 2000; ++i)
    {
        out = f.process(1000, 4);
        if (fullyPlayed(out))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(checkRampFrames(out, c, 1000.0, 1.0, 20000), 256) << "channel " << c;
}

TEST(TakeSync, SeeksLoopsAndATakeChangeWhilePlaying)
{
    SyncFixture f;
    const int length = 480000;
    const auto wav = writeRamp(f.folder.getChildFile("ramp.wav"), 48000.0, 2, length);
    f.load(wav, { anchorAt(0, 0.0) });

    // A loop of 8 blocks played five times, then a jump far ahead and back. The first lap
    // waits for each block to be read ahead; from the second on, every block plays whole at
    // once: the loop's start is kept while its end plays.
    for (int lap = 0; lap < 5; ++lap)
        for (int64_t at = 96000; at < 96000 + 8 * 512; at += 512)
        {
            const auto out = lap == 0 ? f.processWhenReady(at, fullyPlayed) : f.process(at);
            EXPECT_EQ(checkRampFrames(out, 0, static_cast<double>(at), 1.0, length), f.block) << "lap " << lap << " at " << at;
        }
    // Each of these blocks lies in one prefetch block: once its first frame plays, all of it does.
    for (const int64_t at : { int64_t { 400000 }, int64_t { 2000 }, int64_t { 479700 } })
    {
        const auto out = f.processWhenReady(at, [&](const auto& o) { return o.getSample(0, 0) != 0.0f; });
        EXPECT_EQ(checkRampFrames(out, 0, static_cast<double>(at), 1.0, length), std::min<int64_t>(f.block, length - at)) << at;
    }

    // Another take while playing: each frame is the old take, the new one or silence.
    const auto shifted = writeRamp(f.folder.getChildFile("other.wav"), 48000.0, 2, length);
    Take other;
    other.takeId = "other";
    other.audioFile = shifted;
    other.anchors = { anchorAt(0, 1.0) };
    f.p->loadTake(other);
    bool switched = false;
    for (int i = 0; i < 2000 && ! switched; ++i)
    {
        const int64_t at = 200000 + (i % 16) * 512;
        const auto out = f.process(at);
        const float got = out.getSample(0, 0);
        const bool oldTake = std::abs(got - static_cast<float>(at * rampStep)) < 1e-5f;
        const bool newTake = std::abs(got - static_cast<float>((at - 48000) * rampStep)) < 1e-5f;
        EXPECT_TRUE(got == 0.0f || oldTake || newTake) << got;
        switched = newTake;
        if (! switched)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(switched);
}

TEST(TakeSync, TruncatedOrDeletedFileGivesSilenceNotACrash)
{
    SyncFixture f;
    const int length = 480000;
    const auto wav = writeRamp(f.folder.getChildFile("ramp.wav"), 48000.0, 2, length);
    f.load(wav, { anchorAt(0, 0.0) });
    ASSERT_TRUE(fullyPlayed(f.processWhenReady(1000, fullyPlayed)));

    // Cut the file to about its first 20000 frames while it plays: far blocks read as silence.
    ASSERT_EQ(::truncate(wav.getFullPathName().toRawUTF8(), 44 + 20000 * 8), 0);
    for (int i = 0; i < 200; ++i)
    {
        const auto out = f.process(300000 + (i % 8) * 512);
        EXPECT_EQ(out.getMagnitude(0, f.block), 0.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The loaded take's file disappears: it is marked missing and nothing plays.
    wav.deleteFile();
    f.p->takeLibrary.requestRescan();
    ASSERT_TRUE(qvtest::pumpUntil([&] {
        const juce::ScopedLock lock(f.p->stateLock);
        return f.p->loadedTake.audioMissing;
    }));
    EXPECT_EQ(f.p->readerSource, nullptr);
    ASSERT_TRUE(qvtest::pumpUntil([&] { return f.p->takeSync.current.load() == nullptr; }));
    EXPECT_EQ(f.process(1000).getMagnitude(0, f.block), 0.0f);
}

TEST(TakeSync, AFloatTakeHoldingNaNAndInfinityPlaysOnlyFiniteSamples)
{
    for (const double hostRate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE(hostRate);
        SyncFixture f(hostRate);
        const int length = 48000;
        // Every fourth frame of both channels: NaN, +inf, -inf or the largest float; the ramp between.
        const auto wav = f.folder.getChildFile("hostile.wav");
        const auto bytes = float32WavBytes(2, 48000, length, [](int, int k) {
            return qvtest::hostileEvery(static_cast<uint64_t>(k), 4, static_cast<float>(k * rampStep));
        });
        ASSERT_TRUE(wav.replaceWithData(bytes.data(), bytes.size()));
        f.load(wav, { anchorAt(0, 0.0) });
        int played = 0;
        for (int64_t at = 0; at < 20 * f.block; at += f.block)
        {
            const auto out = f.processWhenReady(at, [](const auto& o) { return o.getSample(0, 1) != 0.0f; });
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < f.block; ++i)
                {
                    ASSERT_TRUE(std::isfinite(out.getSample(c, i))) << "channel " << c << " frame " << at + i;
                    played += out.getSample(c, i) != 0.0f ? 1 : 0;
                }
        }
        EXPECT_GT(played, 20 * f.block);

        // The same file previewed: whatever the preview's reader passes on, the block is finite.
        f.p->takeSync.enabled.store(false);
        ASSERT_NE(f.p->readerSource, nullptr);
        f.p->transport.setPosition(0.0);
        f.p->transport.start();
        f.p->previewPlaying.store(true);
        int heard = 0;
        for (int i = 0; i < 4000 && heard < 20; ++i)
        {
            const auto out = f.process(0);
            bool finite = true;
            for (int c = 0; c < 2; ++c)
                finite = finite && FiniteSamples::allFinite(out.getReadPointer(c), f.block);
            ASSERT_TRUE(finite) << "preview block " << i;
            heard += out.getMagnitude(0, 0, f.block) > 0.0f ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        EXPECT_EQ(heard, 20);
    }
}

TEST(TakeSync, PreviewOfATruncatedFileFallsSilent)
{
    SyncFixture f;
    f.p->takeSync.enabled.store(false);
    const int length = 48000 * 20;
    const auto wav = writeRamp(f.folder.getChildFile("ramp.wav"), 48000.0, 2, length);
    f.load(wav, {});
    ASSERT_NE(f.p->previewReaderSource, nullptr);
    f.p->transport.start();
    f.p->previewPlaying.store(true);
    ASSERT_TRUE(f.p->transport.isPlaying());

    // Cut the file to about 1 s while it previews: what was read ahead still plays, then silence.
    ASSERT_EQ(::truncate(wav.getFullPathName().toRawUTF8(), 100 + 48000 * 8), 0);
    bool silent = false;
    for (int i = 0; i < 5000 && ! silent; ++i)
    {
        silent = f.process(0).getMagnitude(0, f.block) == 0.0f && f.p->transport.getCurrentPosition() > 2.0;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_TRUE(silent);
    EXPECT_TRUE(f.p->transport.isPlaying());  // the transport plays on through the silent rest
}

TEST(TakeSync, AudioCallbackNeitherAllocatesNorLocks)
{
    // At the take's rate (frames copied) and at another (converted), through a relocation
    // that starts the conversion again.
    for (const double hostRate : { 48000.0, 44100.0 })
    {
        SCOPED_TRACE(hostRate);
        SyncFixture f(hostRate);
        const auto wav = writeRamp(f.folder.getChildFile("ramp.wav"), 48000.0, 2, 480000);
        f.load(wav, { anchorAt(0, 0.0) });
        ASSERT_TRUE(fullyPlayed(f.processWhenReady(512, fullyPlayed)));
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        qvtest::rtprobe::arm();
        for (int i = 0; i < 400; ++i)
        {
            f.head.samples = (i < 200 ? 512 : 100000) + i * 512;
            buffer.clear();
            f.p->processBlock(buffer, midi);
        }
        const auto counts = qvtest::rtprobe::disarm();
        EXPECT_EQ(counts.allocations, 0u);
        EXPECT_EQ(counts.frees, 0u);
        EXPECT_EQ(counts.locks, 0u);
    }
}

// The renderer on its own.

TEST(TakeSyncRenderer, PositionRule)
{
    TakeSyncRenderer::Info info;
    info.sampleRate = 48000.0;
    info.lengthInSamples = 480000;
    info.anchors = { anchorAt(0, 5.0), anchorAt(48000, 6.5) };
    auto at = [&](double seconds) { return TakeSyncRenderer::positionFor(info, static_cast<int64_t>(seconds * 48000.0), 48000.0); };
    EXPECT_TRUE(std::isnan(at(4.9)));
    EXPECT_DOUBLE_EQ(at(5.5), 24000.0);
    EXPECT_TRUE(std::isnan(at(6.0)));  // the first anchor's span ends at frame 48000
    EXPECT_TRUE(std::isnan(at(6.4)));
    EXPECT_DOUBLE_EQ(at(6.5), 48000.0);
    EXPECT_TRUE(std::isnan(at(20.0)));  // beyond the end

    // An anchor that is not usable is never chosen but still limits the one before it.
    info.anchors = { anchorAt(0, 5.0), anchorAt(24000, 100.0, false) };
    EXPECT_DOUBLE_EQ(at(5.25), 12000.0);
    EXPECT_TRUE(std::isnan(at(5.75)));
    EXPECT_TRUE(std::isnan(at(101.0)));

    // Host rates outside 8 .. 192 kHz, or not finite, play nothing.
    info.anchors = { anchorAt(0, 0.0) };
    for (const double rate : { 7999.0, 192001.0, std::nan(""), static_cast<double>(INFINITY) })
        EXPECT_TRUE(std::isnan(TakeSyncRenderer::positionFor(info, 100, rate))) << rate;
    EXPECT_DOUBLE_EQ(TakeSyncRenderer::positionFor(info, 100, 8000.0), 600.0);
    info.anchors.clear();
    EXPECT_TRUE(std::isnan(TakeSyncRenderer::positionFor(info, 100, 48000.0)));
}

TEST(TakeSyncRenderer, TakeWithoutAnchorsStartsWhereItWasLoaded)
{
    const auto folder = juce::File::createTempFile("renderer");
    folder.createDirectory();
    const auto wav = writeRamp(folder.getChildFile("short.wav"), 44100.0, 1, 1000);
    TakeSyncRenderer renderer;
    Take take;
    take.audioFile = wav;
    renderer.setTake(take, 10.0);
    ASSERT_TRUE(qvtest::pumpUntil([&] { return renderer.current.load() != nullptr; }));
    const auto* info = renderer.current.load();
    EXPECT_EQ(info->generation, 1u);
    EXPECT_EQ(info->sampleRate, 44100.0);
    EXPECT_EQ(info->lengthInSamples, 1000);
    ASSERT_EQ(info->anchors.size(), 1u);
    EXPECT_EQ(info->anchors[0].takeFrame, 0);
    EXPECT_EQ(info->anchors[0].hostSeconds, 10.0);
    EXPECT_EQ(info->anchors[0].sampleRate, 44100.0);
    EXPECT_TRUE(info->anchors[0].usable);
    // The take's first block is read at once, before the host reaches its anchor.
    EXPECT_EQ(renderer.position.load(), 0);

    // A take shorter than one block fills one slot; frames past its end are silence;
    // the mono channel is copied to both.
    renderer.enabled.store(true);
    renderer.position.store(0);
    ASSERT_TRUE(qvtest::pumpUntil([&] {
        for (auto& slot : renderer.slots)
            if (slot.state.load() == TakeSyncRenderer::SlotState::Ready)
                return true;
        return false;
    }));
    int ready = 0;
    for (auto& slot : renderer.slots)
        if (slot.state.load() == TakeSyncRenderer::SlotState::Ready)
        {
            ++ready;
            EXPECT_EQ(slot.startFrame, 0);
            EXPECT_FLOAT_EQ(slot.samples[0][999], static_cast<float>(999 * rampStep));
            EXPECT_FLOAT_EQ(slot.samples[1][999], static_cast<float>(999 * rampStep));
            EXPECT_EQ(slot.samples[0][1000], 0.0f);
            EXPECT_EQ(slot.samples[1][4096], 0.0f);
        }
    EXPECT_EQ(ready, 1);

    // A missing file publishes nothing; a good take afterwards gets the next generation.
    take.audioFile = folder.getChildFile("missing.wav");
    renderer.setTake(take, 0.0);
    ASSERT_TRUE(qvtest::pumpUntil([&] { return renderer.current.load() == nullptr; }));
    take.audioFile = wav;
    renderer.setTake(take, 0.0);
    ASSERT_TRUE(qvtest::pumpUntil([&] { return renderer.current.load() != nullptr; }));
    EXPECT_EQ(renderer.current.load()->generation, 2u);
    folder.deleteRecursively();
}

TEST(TakeSyncRenderer, PrefetchWindowAroundThePosition)
{
    const auto folder = juce::File::createTempFile("renderer");
    folder.createDirectory();
    const auto wav = writeRamp(folder.getChildFile("long.wav"), 48000.0, 2, 200000);
    TakeSyncRenderer renderer;
    Take take;
    take.audioFile = wav;
    renderer.setTake(take, 0.0);
    ASSERT_TRUE(qvtest::pumpUntil([&] { return renderer.current.load() != nullptr; }));
    renderer.enabled.store(true);
    // The block that holds the take's start may have been read when the take was loaded;
    // one block behind the window, it is kept and left out here.
    auto readyStarts = [&] {
        auto starts = readySlotStarts(renderer);
        std::erase(starts, 0);
        return starts;
    };
    renderer.position.store(5000);
    // The window: windowBlocks blocks from base 4096 (4096 .. 65536).
    std::vector<int64_t> window;
    for (int b = 0; b < TakeSyncRenderer::windowBlocks; ++b)
        window.push_back(4096 + 4096 * b);
    ASSERT_EQ(window.back(), 65536);
    ASSERT_TRUE(qvtest::pumpUntil([&] { return readyStarts() == window; }));

    // Moving on frees blocks behind base - 4096 and beyond base + 65536.
    renderer.position.store(50000);  // base 49152
    std::vector<int64_t> moved;
    for (int64_t s = 49152; s <= 49152 + (TakeSyncRenderer::windowBlocks - 1) * 4096; s += 4096)
        moved.push_back(s);
    ASSERT_TRUE(qvtest::pumpUntil([&] {
        const auto starts = readyStarts();
        return std::includes(starts.begin(), starts.end(), moved.begin(), moved.end())
               && std::all_of(starts.begin(), starts.end(), [](int64_t s) { return s >= 49152 - 4096; });
    }));
    folder.deleteRecursively();
}

TEST(TakeSyncRenderer, ReplacedInfosAreReleasedOnceTheAudioThreadMovedOn)
{
    const auto folder = juce::File::createTempFile("renderer");
    folder.createDirectory();
    const auto wav = writeRamp(folder.getChildFile("a.wav"), 48000.0, 1, 100);
    TakeSyncRenderer renderer;
    Take take;
    take.audioFile = wav;
    auto loadAndWait = [&] {
        // By generation, not address: a replaced Info may be freed and its memory reused.
        const uint64_t generation = publishedGeneration(renderer);
        renderer.setTake(take, 0.0);
        ASSERT_TRUE(qvtest::pumpUntil([&] { return publishedGeneration(renderer) > generation; }));
    };
    loadAndWait();
    const auto* first = renderer.current.load();
    {
        // This thread stands for the audio thread inside a block that loaded the first Info:
        // neither it nor the one replaced after it may go while the block lasts.
        const ThreadEpoch::Scope audioBlock(renderer.audioEpoch);
        loadAndWait();
        loadAndWait();
        EXPECT_EQ(renderer.keptInfoCount(), 3u);
        EXPECT_EQ(first->lengthInSamples, 100);
    }
    // The block has ended: the next opening deletes every replaced Info.
    loadAndWait();
    EXPECT_EQ(renderer.keptInfoCount(), 1u);
    loadAndWait();
    EXPECT_EQ(renderer.keptInfoCount(), 1u);
    folder.deleteRecursively();
}
