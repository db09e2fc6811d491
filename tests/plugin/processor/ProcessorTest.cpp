// The audio processor in-process: fixed answers, layouts, the host state, the engine
// client rules, and the audio callback's pass-through, preview and size guard,
// including a check that the callback neither allocates nor locks.

#include "enginelink/EngineLifecycleManager.h"
#include "processor/PluginProcessor.h"
#include "RealtimeProbe.h"
#include "StateText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
using Set = juce::AudioChannelSet;

std::unique_ptr<QuorvinPluginAudioProcessor> makeProcessor()
{
    return std::make_unique<QuorvinPluginAudioProcessor>();
}

// The host form is 8 header bytes, the XML text and one closing zero byte, so the text starts at
// offset 8 and is 9 bytes shorter than the block. A block of fewer than 9 bytes would give a
// negative length, so this needs a state the processor has really written.
juce::String stateText(QuorvinPluginAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8, static_cast<int>(block.getSize()) - 9);
}

/** A stereo WAV file of constant value, for the preview transport. */
juce::File writeConstantWav(const juce::File& file, float value, double rate, int frames)
{
    // An output stream on an existing file writes after its old content, so any leftover file goes
    // first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::FileOutputStream> stream(file.createOutputStream());
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), rate, 2, 24, {}, 0));
    EXPECT_NE(writer, nullptr);
    if (writer == nullptr)
        return file;
    // A writer that was created owns the stream and deletes it, so the unique_ptr lets go here. On
    // the failure path above it still owns the stream and frees it.
    stream.release();
    juce::AudioBuffer<float> data(2, frames);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill(data.getWritePointer(c), value, frames);
    // The WAV header gets its final length when the writer is destroyed at the return, so the file
    // is complete once the caller has it.
    writer->writeFromAudioSampleBuffer(data, 0, frames);
    return file;
}

/** Processes blocks of silence until the preview reaches the output (its read-ahead is filled). */
bool waitForPreviewAudio(QuorvinPluginAudioProcessor& p, int frames)
{
    juce::MidiBuffer midi;
    // 400 tries with 5 ms sleeps allow the background read-ahead at least 2 s. The tries use up at
    // most 400 * 512 = 204800 frames of the take, about 4.3 s of its 20 s.
    for (int i = 0; i < 400; ++i)
    {
        juce::AudioBuffer<float> buffer(2, frames);
        buffer.clear();
        p.processBlock(buffer, midi);
        // The take is a constant 0.5 and the input is silent, so 0.49 means preview at full level.
        // The first sample is checked as well, which rejects a block where the preview starts only
        // part way through.
        if (buffer.getMagnitude(0, 0, frames) > 0.49f && buffer.getSample(0, 0) > 0.49f)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A prepared processor with a preview already asked for. Its samples arrive only after some
// read-ahead, so tests call waitForPreviewAudio before they check any output.
struct PreviewFixture
{
    std::unique_ptr<QuorvinPluginAudioProcessor> p = makeProcessor();
    juce::TemporaryFile wavFile { ".wav" };

    PreviewFixture()
    {
        // Prepared at the rate of the file, so the preview plays without rate conversion and the
        // constant 0.5 reaches the output unchanged.
        p->prepareToPlay(48000.0, 512);
        Take take;
        take.takeId = "take-1";
        // Long enough that the take cannot end inside a test that plays 512-frame blocks: the wait
        // and 200 further blocks use at most 307200 of its 960000 frames.
        take.audioFile = writeConstantWav(wavFile.getFile(), 0.5f, 48000.0, 48000 * 20);
        p->loadTake(take);
        p->transport.start();
        // The transport and this flag are separate switches. Clearing the flag alone is what
        // starts the fade-out in the stop test below.
        p->previewPlaying.store(true);
    }
};
} // namespace

TEST(Processor, FixedAnswersAndBuses)
{
    auto p = makeProcessor();
    EXPECT_EQ(p->getName(), "Quorvin");
    EXPECT_EQ(p->getNumPrograms(), 1);
    EXPECT_EQ(p->getCurrentProgram(), 0);
    EXPECT_EQ(p->getProgramName(0), "Default");  // a host lists the one program by name
    EXPECT_EQ(p->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(p->acceptsMidi());
    EXPECT_FALSE(p->producesMidi());
    EXPECT_FALSE(p->isMidiEffect());
    EXPECT_TRUE(p->hasEditor());
    // The flag selects the direction: true is input, false is output. These are ASSERTs because
    // the lines below dereference bus 0 of each direction.
    ASSERT_EQ(p->getBusCount(true), 1);
    ASSERT_EQ(p->getBusCount(false), 1);
    EXPECT_EQ(p->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p->getBus(true, 0)->getDefaultLayout(), Set::stereo());
    EXPECT_EQ(p->getBus(false, 0)->getDefaultLayout(), Set::stereo());
    EXPECT_TRUE(p->getBus(true, 0)->isEnabledByDefault());
    // The starting gain is exactly 0.25, while converting the -12.0 dB that a fresh state saves
    // would give about 0.2512. A restored dB value does go through the conversion, as the restore
    // test shows with -6 dB.
    EXPECT_EQ(p->liveMic.gainLinear(), 0.25f);
}

// Pins the accepted layouts: the output has to be an enabled mono or stereo bus, and the input may
// be mono, stereo or absent. An absent bus comes in two forms, a disabled set and an empty bus
// list, and both are tried for each direction.
TEST(Processor, LayoutRules)
{
    auto p = makeProcessor();
    struct Case
    {
        const char* what;
        std::vector<Set> in, out;
        bool supported;
    };
    const Case cases[] = {
        { "stereo in and out", { Set::stereo() }, { Set::stereo() }, true },
        { "mono in and out", { Set::mono() }, { Set::mono() }, true },
        { "mono in, stereo out", { Set::mono() }, { Set::stereo() }, true },
        { "no input, stereo out", { Set::disabled() }, { Set::stereo() }, true },
        { "no input bus, mono out", {}, { Set::mono() }, true },
        { "5.1 out", { Set::stereo() }, { Set::create5point1() }, false },
        { "no output bus", { Set::stereo() }, {}, false },
        { "disabled output", { Set::stereo() }, { Set::disabled() }, false },
        { "5.1 in, stereo out", { Set::create5point1() }, { Set::stereo() }, false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        for (const auto& s : c.in)
            layout.inputBuses.add(s);
        for (const auto& s : c.out)
            layout.outputBuses.add(s);
        // The loop goes on after a failure, so the message names the row that failed.
        EXPECT_EQ(p->isBusesLayoutSupported(layout), c.supported) << c.what;
    }
}

TEST(ProcessorState, BinaryFormOfAFreshInstance)
{
    auto p = makeProcessor();
    juce::MemoryBlock block;
    p->getStateInformation(block);
    // The comparison is byte for byte, so attribute order, the single space after the XML
    // declaration and number formats such as "-12.0" are all part of the contract. The editor size
    // does not appear in a fresh state.
    const juce::String text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <QUORVIN_SETTINGS autoLoad=\"1\" takeSyncPlayback=\"0\" "
                              "appearanceMode=\"auto\" lastTakeId=\"\" liveMicGainDb=\"-12.0\" liveMicMuted=\"0\" liveMicMonitor=\"0\" "
                              "liveMicSafe=\"1\"/>";
    const auto utf8 = text.toStdString();
    // The 9 extra bytes are 4 of magic number, 4 of length and the closing zero.
    ASSERT_EQ(block.getSize(), utf8.size() + 9);
    const auto* bytes = static_cast<const uint8_t*>(block.getData());
    // The magic number 0x21324356 that restoreText writes, in little-endian byte order.
    EXPECT_EQ(std::memcmp(bytes, "\x56\x43\x32\x21", 4), 0);
    // The stored length counts the XML bytes only, without the closing zero.
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), utf8.size());
    EXPECT_EQ(std::memcmp(bytes + 8, utf8.data(), utf8.size()), 0);
    EXPECT_EQ(bytes[block.getSize() - 1], 0);
}

TEST(ProcessorState, RestoreStoresValuesRequestsRescanAndLinearGain)
{
    auto p = makeProcessor();
    p->takeLibrary.stopThread(2000);  // the flag is this test's alone: no scan sets it meanwhile
    // Set by hand, so that finding it false after the restore can only mean the restore asked for
    // a rescan.
    p->takeLibrary.scannedOnce.store(true);
    // The root tag and "Dark" are spelled in a different case from what the processor saves, which
    // pins that both are read without regard to case.
    qvtest::restoreText(*p, "<Quorvin_Settings autoLoad=\"0\" takeSyncPlayback=\"1\" appearanceMode=\"Dark\" lastTakeId=\"t1\" "
                            "liveMicGainDb=\"-6\" liveMicMuted=\"1\" liveMicMonitor=\"1\" liveMicSafe=\"0\" editorWidth=\"1200\" "
                            "editorHeight=\"760\"/>");
    EXPECT_FALSE(p->autoLoad.load());
    EXPECT_TRUE(p->takeSync.enabled.load());
    EXPECT_EQ(p->appearanceMode.load(), AppearanceMode::Dark);
    // A restored id only waits here; the take itself is loaded once the library has listed it.
    EXPECT_EQ(p->pendingTakeId, "t1");
    EXPECT_EQ(p->liveMic.gainDb.load(), -6.0f);
    // 10^(-6/20) = 0.501187, so the linear gain has to follow the restored dB value.
    EXPECT_NEAR(p->liveMic.gainLinear(), 0.501187f, 1e-6f);
    EXPECT_TRUE(p->liveMic.muted.load());
    EXPECT_TRUE(p->liveMic.monitor.load());
    EXPECT_FALSE(p->liveMic.safe.load());
    EXPECT_EQ(p->editorWidth.load(), 1200);
    EXPECT_EQ(p->editorHeight.load(), 760);
    EXPECT_FALSE(p->takeLibrary.hasScannedOnce());  // the library was asked to scan again

    // A state that is not ours asks for nothing.
    p->takeLibrary.scannedOnce.store(true);
    // autoLoad is false at this point and the foreign state says 1, so a state taken by mistake
    // would show in the flag as well as in the rescan.
    qvtest::restoreText(*p, "<OTHER autoLoad=\"1\"/>");
    EXPECT_TRUE(p->takeLibrary.hasScannedOnce());
    EXPECT_FALSE(p->autoLoad.load());
    // A valid magic number and a length of 1, but no text byte behind them. The next call claims
    // 100 bytes at a null pointer, so the pointer has to be checked before the header is read.
    const char eightBytes[8] = { 'V', 'C', '2', '!', 1, 0, 0, 0 };
    p->setStateInformation(eightBytes, 8);
    p->setStateInformation(nullptr, 100);
    EXPECT_TRUE(p->takeLibrary.hasScannedOnce());
}

// The saved lastTakeId is the pending id while there is one, and otherwise the id of the loaded
// take. A host that saves between a restore and the load therefore keeps the restored id.
TEST(ProcessorState, PendingTakeIdIsSavedUntilATakeLoads)
{
    auto p = makeProcessor();
    Take loaded;
    loaded.takeId = "loaded-take";
    loaded.audioMissing = true;
    p->loadTake(loaded);
    EXPECT_TRUE(stateText(*p).contains("lastTakeId=\"loaded-take\""));

    qvtest::restoreText(*p, "<QUORVIN_SETTINGS lastTakeId=\"restored-take\"/>");
    EXPECT_TRUE(stateText(*p).contains("lastTakeId=\"restored-take\""));
    // The restore has changed what is saved, not what is loaded.
    EXPECT_EQ(p->loadedTake.takeId, "loaded-take");

    Take next;
    next.takeId = "next-take";
    next.audioFile = juce::File("/nonexistent/quorvin/take.wav");
    p->loadTake(next);
    EXPECT_TRUE(stateText(*p).contains("lastTakeId=\"next-take\""));
    // Loading any take ends the wait for the restored one, even when the new take has no file.
    EXPECT_TRUE(p->pendingTakeId.isEmpty());
    // A take whose file is not there is still the loaded take, without a preview source.
    EXPECT_EQ(p->readerSource, nullptr);
    EXPECT_FALSE(p->loadedTake.loadFailed);
    EXPECT_FALSE(p->previewPlaying.load());
    EXPECT_TRUE(p->previewRewindPending.load());
}

// The counterpart of the missing file above: here the file exists but cannot be decoded, and only
// this case sets loadFailed.
TEST(ProcessorState, UnreadableTakeFileIsMarkedLoadFailed)
{
    auto p = makeProcessor();
    juce::TemporaryFile notAudio(".wav");
    // Has to succeed, because without the file the test would exercise the missing-file case
    // instead.
    ASSERT_TRUE(notAudio.getFile().replaceWithText("this is not a WAV file"));
    Take take;
    take.takeId = "corrupt";
    take.audioFile = notAudio.getFile();
    p->loadTake(take);
    EXPECT_TRUE(p->loadedTake.loadFailed);
    EXPECT_EQ(p->readerSource, nullptr);
}

TEST(EngineClient, FirstPrepareCountsOnceWithADelay)
{
    auto& manager = EngineLifecycleManager::instance();
    // The manager is shared by the whole process and other instances may be counted already, so
    // each check is relative to this number.
    const int before = manager.clients.load();
    {
        auto idle = makeProcessor();
        EXPECT_EQ(manager.clients.load(), before);
    }
    EXPECT_EQ(manager.clients.load(), before);  // never prepared: nothing to remove

    auto p = makeProcessor();
    // The manager schedules on the steady clock.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count();
    p->prepareToPlay(48000.0, 512);
    const auto prepared = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_EQ(manager.clients.load(), before + 1);
    // The delay is checked only when this prepare brought in the first client; otherwise the time
    // may come from an earlier one.
    if (before == 0)
    {
        // 1.5 s after the prepare, however long a loaded machine took over it.
        EXPECT_GE(manager.getNotBeforeMs(), now + 1500);
        EXPECT_LE(manager.getNotBeforeMs(), prepared + 1500);
    }
    // Neither a release nor another prepare at a new rate changes the count. An instance counts
    // once from its first prepare until it is destroyed.
    p->releaseResources();
    p->prepareToPlay(44100.0, 256);
    p->prepareToPlay(96000.0, 1024);
    EXPECT_EQ(manager.clients.load(), before + 1);
    p.reset();
    EXPECT_EQ(manager.clients.load(), before);
}

TEST(AudioCallback, PassesInputAndClearsExtraOutputs)
{
    auto p = makeProcessor();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(Set::mono());
    layout.outputBuses.add(Set::stereo());
    // The layout is set before the prepare, so the processor prepares for one input and two
    // outputs.
    ASSERT_TRUE(p->setBusesLayout(layout));
    p->prepareToPlay(48000.0, 256);

    juce::AudioBuffer<float> buffer(2, 256);
    juce::Random random(5);
    // With mono input the host's second channel holds leftovers, not input. Noise in both channels
    // shows that the callback clears channel 1 instead of letting it through.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 256; ++i)
            buffer.setSample(c, i, random.nextFloat() * 2.0f - 1.0f);
    const juce::AudioBuffer<float> input(buffer);
    juce::MidiBuffer midi;
    p->processBlock(buffer, midi);
    // Bit-exact: with no preview and the microphone monitor at its default of off, the input must
    // not even be rounded.
    EXPECT_EQ(std::memcmp(buffer.getReadPointer(0), input.getReadPointer(0), 256 * sizeof(float)), 0);
    EXPECT_EQ(buffer.getMagnitude(1, 0, 256), 0.0f);
    EXPECT_FALSE(p->blockTooLarge.load());
}

TEST(AudioCallback, PreviewIsAddedAndFadesForOneBlockAfterStop)
{
    PreviewFixture f;
    ASSERT_TRUE(waitForPreviewAudio(*f.p, 512));

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> playing(2, 512);
    playing.clear();
    f.p->processBlock(playing, midi);
    // Over silent input the output is the preview alone. The first left and last right samples
    // cover both channels and both ends of the block.
    EXPECT_NEAR(playing.getSample(0, 0), 0.5f, 1e-4f);
    EXPECT_NEAR(playing.getSample(1, 511), 0.5f, 1e-4f);

    f.p->previewPlaying.store(false);  // the Takes page's Stop
    juce::AudioBuffer<float> fading(2, 512);
    fading.clear();
    // The fade takes exactly one block, with gain 1 - j/512: sample 0 is still 0.5, sample 128 is
    // 0.375, sample 256 is 0.25 and sample 511 is about 0.001.
    f.p->processBlock(fading, midi);
    for (const int j : { 0, 128, 256, 511 })
        EXPECT_NEAR(fading.getSample(0, j), 0.5f * (1.0f - static_cast<float>(j) / 512.0f), 1e-3f) << j;

    juce::AudioBuffer<float> after(2, 512);
    after.clear();
    f.p->processBlock(after, midi);
    EXPECT_EQ(after.getMagnitude(0, 512), 0.0f);
}

TEST(AudioCallback, BlocksWithMoreChannelsThanPreparedPassThroughAndSetTheFlagUntilNextPrepare)
{
    PreviewFixture f;
    ASSERT_TRUE(waitForPreviewAudio(*f.p, 512));
    juce::MidiBuffer midi;

    struct Case
    {
        const char* what;
        int channels, frames;
    };
    // (More frames than prepared play in pieces: LongBlocksTest.)
    for (const auto& c : { Case { "more channels than prepared", 6, 512 }, Case { "more channels and frames than prepared", 6, 40000 } })
    {
        SCOPED_TRACE(c.what);
        // In the second round the flag is still set from the first, so the check below also shows
        // that a prepare clears it.
        f.p->prepareToPlay(48000.0, 512);
        EXPECT_FALSE(f.p->blockTooLarge.load());
        // Each round starts the preview itself, so it does not depend on what the prepare leaves
        // running.
        f.p->transport.start();
        f.p->previewPlaying.store(true);
        ASSERT_TRUE(waitForPreviewAudio(*f.p, 512));

        juce::AudioBuffer<float> big(c.channels, c.frames);
        juce::Random random(9);
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < c.frames; ++i)
                big.setSample(ch, i, random.nextFloat() - 0.5f);
        const juce::AudioBuffer<float> input(big);
        f.p->processBlock(big, midi);
        EXPECT_TRUE(f.p->blockTooLarge.load());
        // Bit-exact on all six channels: the preview is left out of such a block altogether and
        // not mixed into its first two channels.
        for (int ch = 0; ch < c.channels; ++ch)
            EXPECT_EQ(std::memcmp(big.getReadPointer(ch), input.getReadPointer(ch), sizeof(float) * static_cast<size_t>(c.frames)), 0);

        // Later blocks that fit hear the preview again; the flag stays until the next prepare.
        juce::AudioBuffer<float> small(2, 512);
        small.clear();
        f.p->processBlock(small, midi);
        EXPECT_GT(small.getMagnitude(0, 512), 0.4f);
        EXPECT_TRUE(f.p->blockTooLarge.load());
    }
    f.p->prepareToPlay(48000.0, 512);
    EXPECT_FALSE(f.p->blockTooLarge.load());
}

TEST(AudioCallback, NeitherAllocatesNorLocks)
{
    juce::MidiBuffer midi;
    {
        auto p = makeProcessor();
        p->prepareToPlay(48000.0, 512);
        juce::AudioBuffer<float> buffer(2, 512);
        buffer.clear();
        // One block runs before the probe is armed, so work done only on the first call is not
        // counted.
        p->processBlock(buffer, midi);
        qvtest::rtprobe::arm();
        for (int i = 0; i < 1000; ++i)
            p->processBlock(buffer, midi);
        // The probe is disarmed before the checks, so nothing the test framework allocates is
        // counted.
        const auto idle = qvtest::rtprobe::disarm();
        EXPECT_EQ(idle.allocations, 0u);
        EXPECT_EQ(idle.frees, 0u);
        EXPECT_EQ(idle.locks, 0u);
    }
    {
        // While the preview plays, its samples come from slots claimed without a lock.
        PreviewFixture f;
        ASSERT_TRUE(waitForPreviewAudio(*f.p, 512));
        juce::AudioBuffer<float> buffer(2, 512);
        qvtest::rtprobe::arm();
        for (int i = 0; i < 200; ++i)
            f.p->processBlock(buffer, midi);
        const auto preview = qvtest::rtprobe::disarm();
        EXPECT_EQ(preview.allocations, 0u);
        EXPECT_EQ(preview.frees, 0u);
        EXPECT_EQ(preview.locks, 0u);
    }
    {
        // The largest block the processor accepts, with the take converted to another rate.
        auto p = makeProcessor();
        // The host rate differs from the 48000 Hz file, so each output frame takes 48000 / 44100,
        // about 1.09, file frames and the converting path is the one measured.
        p->prepareToPlay(44100.0, 512);
        juce::TemporaryFile wav(".wav");
        Take take;
        take.takeId = "converted";
        take.audioFile = writeConstantWav(wav.getFile(), 0.5f, 48000.0, 48000 * 20);
        p->loadTake(take);
        p->transport.start();
        p->previewPlaying.store(true);
        ASSERT_TRUE(waitForPreviewAudio(*p, 512));
        // Far from the 512 frames announced in the prepare: a block up to this size has to be
        // handled with the memory already there.
        juce::AudioBuffer<float> buffer(2, QuorvinPluginAudioProcessor::minimumScratchSamples);
        qvtest::rtprobe::arm();
        for (int i = 0; i < 20; ++i)
            p->processBlock(buffer, midi);
        const auto large = qvtest::rtprobe::disarm();
        // Shows that the blocks took the full path. A refused block is merely passed through, and
        // zero counts would then prove little.
        EXPECT_FALSE(p->blockTooLarge.load());
        EXPECT_EQ(large.allocations, 0u);
        EXPECT_EQ(large.frees, 0u);
        EXPECT_EQ(large.locks, 0u);
    }
}
