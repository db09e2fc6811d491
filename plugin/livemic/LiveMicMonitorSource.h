#pragma once

#include "support/ThreadEpoch.h"
#include "audio/RateConverter.h"
#include "livemic/LiveMicBlockPlan.h"
#include "livemic/LiveMicClockEstimate.h"
#include "livemic/LiveMicGain.h"
#include "livemic/LiveMicOutput.h"
#include "livemic/LiveMicRingReader.h"
#include "livemic/LiveMicSpeedSteering.h"
#include "livemic/LiveMicSplicer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <vector>

namespace LiveMicIPC
{
struct SharedData;
}

/** Plays Live Mic audio from the shared-memory ring into the processor's output.

    A reader thread finds, checks and maps the ring file the engine writes and publishes
    its header. The audio thread reads the 48 kHz mono audio a safe distance behind the
    engine's write position, converts it to the host's rate with a band-limited converter,
    applies the monitor gain with 50 ms ramps, meters the block and writes its read
    position and measurements back into the ring header.

    The converter's speed is the ratio of the writer's clock to the host's as the clock
    estimate learns it from the times of the writes and of the blocks (not from the fill,
    which jumps by a packet at every write and by a block at every read), with a slow
    correction of the level on top, never more than 60 ppm. Larger errors of the latency
    (after an underrun, a burst, a stall or a concealment) are taken back by splices that
    remove or repeat whole pitch periods, or cut in near-silence, a few ms at a time: a
    recovery never bends the pitch.

    Live input is no part of an offline render: for a block the host renders offline the
    processor calls holdForOfflineBlock() instead, which adds nothing and leaves the ring
    as a stopped reader leaves it; the first real-time block after it starts afresh from
    the engine's write position, from silence.

    Its parts, each with its threads written at its top: LiveMicRingReader (the reader
    thread and the ring's files), LiveMicSpeedSteering (the speed and when to splice) and
    LiveMicOutput (the gain, the fade to silence, the meters: the only part that writes
    into the host's buffer). The class itself is the block, in named steps: plan where to
    read, read, convert, steer, then play, or fade to silence by the one way out. The block
    and holdForOfflineBlock() run on the audio thread, prepareToPlay() and the settings on
    the message thread, as for any AudioSource. */
class LiveMicMonitorSource : public juce::AudioSource
{
    // The parts come first: the public names below refer into them.
    LiveMicRingReader reader;
    LiveMicSpeedSteering steering;
    LiveMicOutput output;

public:
    using ReaderTiming = LiveMicRingReader::Timing;

    /** The steering is the clocks' unless a bench asks for the older one from the fill. */
    explicit LiveMicMonitorSource(juce::File ringFile, ReaderTiming timing = {},
                                  LiveMicSpeedSteering::Strategy strategy = LiveMicSpeedSteering::Strategy::clock);
    ~LiveMicMonitorSource() override;

    LiveMicMonitorSource(const LiveMicMonitorSource&) = delete;
    LiveMicMonitorSource& operator=(const LiveMicMonitorSource&) = delete;

    void prepareToPlay(int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock(const juce::AudioSourceChannelInfo& info) override;

    /** In place of getNextAudioBlock for a block the host renders offline (audio thread):
        nothing is read, played or written back, the meters fall, and the next real-time
        block resynchronises with the ring and fades in. */
    void holdForOfflineBlock() noexcept;

    /** The speed the reader runs at (audio thread; for tests): 1 when the phone's clock
        and the host's agree and the fill is on target. */
    double readerSpeed() const noexcept { return steering.speed(); }

    /** The speed the learnt clock ratio alone gives (audio thread; for tests). */
    double learntSpeed() const noexcept { return steering.learntSpeed(); }

    /** The level's correction of the speed on top of the learnt ratio, a share (audio
        thread; for tests). */
    double levelShare() const noexcept { return steering.levelShare(); }

    /** The clock estimate (audio thread; for tests). */
    const LiveMicClockEstimate& clockEstimate() const noexcept { return steering.clockEstimate(); }

    /** Splices made since construction (audio thread; for tests). */
    uint64_t spliceCount() const noexcept { return splices; }

    /** The steady clock the blocks are timed on, in ns; tests give a simulated one. Set
        before prepareToPlay, not while blocks run. */
    void setClock(std::function<int64_t()> nowNs) { steering.setClock(std::move(nowNs)); }

    /** The converter's delay in 48 kHz frames, on top of what the ring holds. */
    double converterLatencyFrames() const noexcept { return resampler.latencyInputFrames(); }

    /** True while a ring is published and its session streams into it (audio thread only:
        it counts as one use of the header in the audio thread's epoch; lock-free). */
    bool isRingActive() noexcept { return reader.isRingActive(); }

    /** True when the last block rendered was all zeros (audio thread): there is nothing to
        add, and adding zeros would still flush denormal input samples to zero. */
    bool renderedSilence() const noexcept { return output.renderedSilence(); }

    /** "IPC missing", "IPC size mismatch", "IPC unmapped", ... or "IPC ready". Never fails. */
    juce::String getSharedMemoryStatusText() const { return reader.getSharedMemoryStatusText(); }

    /** The ring file's size in bytes; 0 when it is missing, a folder or cannot be examined. */
    int64_t getIpcFileSize() const { return reader.getIpcFileSize(); }

    /** Stores the gain in dB (as shown); the linear factor follows from it. */
    void setGainDb(float db) noexcept { output.gainDb.store(db); }

    /** The linear factor of the stored gain (0 at or below -100 dB; 0.25 until a gain is stored). */
    float gainLinear() const noexcept { return output.gainDb.linear(); }

    /** Reader passes completed since construction (each looks for the ring once). */
    uint64_t readerPassCount() const noexcept { return reader.readerPassCount(); }

    static constexpr int64_t ringFileBytes = LiveMicRingReader::ringFileBytes;
    static constexpr int scopeSize = LiveMicOutput::scopeSize;

    // The reader's: the published header, its wake-up and the audio thread's epoch.
    std::atomic<LiveMicIPC::SharedData*>& header = reader.header;
    std::condition_variable& readerWake = reader.readerWake;
    ThreadEpoch& audioEpoch = reader.audioEpoch;

    /** A hold on the published header for any thread but the audio thread (see
        LiveMicRingReader::HeaderView). */
    class HeaderView : public LiveMicRingReader::HeaderView
    {
    public:
        explicit HeaderView(const LiveMicMonitorSource& source) noexcept : LiveMicRingReader::HeaderView(source.reader) {}
    };

    // As last passed to prepareToPlay (message thread).
    double hostSampleRate = 48000.0;
    int hostBlockSize = 0;

    std::atomic<bool> monitor { false };
    std::atomic<bool> resetRequested { false };

    // The output's settings (written by the host's state thread and by the editor on the
    // message thread) and its meters (read, and the meters reset, by the editor).
    std::atomic<bool>& muted = output.muted;
    std::atomic<bool>& safe = output.safe;
    LiveMicGain& gainDb = output.gainDb;
    std::atomic<float> (&scope)[scopeSize] = output.scope;
    std::atomic<float>& peakDb = output.peakDb;
    std::atomic<float>& rmsDb = output.rmsDb;

private:
    using BlockPlan = LiveMicBlockPlan;

    bool playBlock(LiveMicIPC::SharedData* ring, const juce::AudioSourceChannelInfo& info, bool monitoring) noexcept;
    bool placeReader(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    bool readAndConvert(const LiveMicIPC::SharedData& ring, BlockPlan& plan, uint64_t& used) noexcept;

    void resynchroniseIfNeeded(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    void trimIfFarBehind(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    bool prime(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    bool startFromTheFill(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    bool startOnTheWritersClock(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    void planSplice(const LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    void fadeOutUnderrun(int produced) noexcept;
    void finishRead(BlockPlan& plan, uint64_t used) noexcept;
    void writeBack(LiveMicIPC::SharedData& ring, const BlockPlan& plan, uint64_t used) noexcept;

    void restartConverter(const LiveMicIPC::SharedData& ring, uint64_t w) noexcept;
    size_t extendForFadeOut(const LiveMicIPC::SharedData& ring, uint64_t w, size_t count) noexcept;
    void copyFromRing(const LiveMicIPC::SharedData& ring, uint64_t first, size_t count, float* to) noexcept;

    // Audio thread.
    uint64_t readPos = 0;
    uint64_t lastGeneration = 0;
    // The session the reader last started playing (a first start is no trim).
    uint64_t lastGenerationPlayed = 0;
    bool needsPrime = true;
    // The converter has taken frames the read position has not passed (an underrun's fade-out).
    bool converterAhead = false;
    bool resumeAfterOffline = false;
    RateConverter resampler;
    // What the converter has taken beyond where its output is, against its look-ahead (see
    // LiveMicBlockPlan::heardBehind), and the speed it was last given (it ramps across a
    // call from there).
    double heardBehind = 0.0;
    double lastSpeed = 1.0;
    LiveMicSplicer splicer;
    uint64_t splices = 0;
    std::vector<float> inputBuffer;
    std::vector<float> outputBuffer;
};
