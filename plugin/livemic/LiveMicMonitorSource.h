#pragma once

#include "support/ThreadEpoch.h"
#include "livemic/LiveMicClockEstimate.h"
#include "livemic/LiveMicFillSteering.h"
#include "livemic/LiveMicGain.h"
#include "audio/RateConverter.h"
#include "livemic/LiveMicSplicer.h"
#include "SharedFileMapping.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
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
    the engine's write position, from silence. */
class LiveMicMonitorSource : public juce::AudioSource
{
public:
    /** How often the reader looks for the ring; tests shorten it. */
    struct ReaderTiming
    {
        int pollMs = 500;
    };

    explicit LiveMicMonitorSource(juce::File ringFile);
    LiveMicMonitorSource(juce::File ringFile, ReaderTiming timing);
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
    double readerSpeed() const noexcept { return speedNow; }

    /** The speed the learnt clock ratio alone gives (audio thread; for tests). */
    double learntSpeed() const noexcept { return speedSmoothed ? ratioStages[1] : clocks.ratio() / baseRatio; }

    /** The level's correction of the speed on top of the learnt ratio, a share (audio
        thread; for tests). */
    double levelShare() const noexcept { return levelCorrection; }

    /** The clock estimate (audio thread; for tests). */
    const LiveMicClockEstimate& clockEstimate() const noexcept { return clocks; }

    /** Splices made since construction (audio thread; for tests). */
    uint64_t spliceCount() const noexcept { return splices; }

    /** The steady clock the blocks are timed on, in ns; tests give a simulated one. Set
        before prepareToPlay, not while blocks run. */
    void setClock(std::function<int64_t()> nowNs) { clock = std::move(nowNs); }

    /** The converter's delay in 48 kHz frames, on top of what the ring holds. */
    double converterLatencyFrames() const noexcept { return resampler.latencyInputFrames(); }

    /** True while a ring is published and its session streams into it (audio thread only:
        it counts as one use of the header in the audio thread's epoch; lock-free). */
    bool isRingActive() noexcept;

    /** True when the last block rendered was all zeros (audio thread): there is nothing to
        add, and adding zeros would still flush denormal input samples to zero. */
    bool renderedSilence() const noexcept { return lastBlockSilent; }

    /** "IPC missing", "IPC size mismatch", "IPC unmapped", ... or "IPC ready". Never fails. */
    juce::String getSharedMemoryStatusText() const;

    /** The ring file's size in bytes; 0 when it is missing, a folder or cannot be examined. */
    int64_t getIpcFileSize() const;

    /** Stores the gain in dB (as shown); the linear factor follows from it. */
    void setGainDb(float db) noexcept { gainDb.store(db); }

    /** The linear factor of the stored gain (0 at or below -100 dB; 0.25 until a gain is stored). */
    float gainLinear() const noexcept { return gainDb.linear(); }

    /** Reader passes completed since construction (each looks for the ring once). */
    uint64_t readerPassCount() const noexcept { return readerPasses.load(std::memory_order_acquire); }

    static constexpr int64_t ringFileBytes = 192240;
    static constexpr int scopeSize = 128;

    const juce::File ringFile;

    std::atomic<LiveMicIPC::SharedData*> header { nullptr };
    std::mutex readerMutex;
    /** Notified (without the mutex) to make the reader look for the ring at once. */
    std::condition_variable readerWake;
    std::condition_variable& readerCondition = readerWake;

    // As last passed to prepareToPlay (message thread).
    double hostSampleRate = 48000.0;
    int hostBlockSize = 0;
    const int& blockSize = hostBlockSize;

    std::atomic<bool> monitor { false };
    std::atomic<bool> muted { false };
    std::atomic<bool> safe { true };
    // Written by the host's state thread and by the editor on the message thread.
    LiveMicGain gainDb;
    std::atomic<bool> resetRequested { false };

    // Written by the audio thread, read (and the meters reset) by the editor: relaxed,
    // since a stale value only affects the display.
    std::atomic<float> scope[scopeSize] = {};
    std::atomic<float> peakDb { -100.0f };
    std::atomic<float> rmsDb { -100.0f };

    /** Entered by the audio thread around each use of the published header; a replaced
        mapping is unmapped only once it has moved on. */
    ThreadEpoch audioEpoch;

    /** Entered by every other reader of the published header (the editor, on the message
        thread) through a HeaderView; a replaced mapping also waits for it to move on. */
    mutable ThreadEpoch viewEpoch;

    /** A hold on the published header for any thread but the audio thread: the mapping it
        names stays mapped while the view lives, however soon the reader replaces it. Views
        may nest. Null while no ring is published. */
    class HeaderView
    {
    public:
        explicit HeaderView(const LiveMicMonitorSource& source) noexcept
            : inUse(source.viewEpoch), ring(inUse.load(source.header))
        {
        }
        HeaderView(const HeaderView&) = delete;
        HeaderView& operator=(const HeaderView&) = delete;

        const LiveMicIPC::SharedData* get() const noexcept { return ring; }

    private:
        const ThreadEpoch::Scope inUse;
        const LiveMicIPC::SharedData* const ring;
    };

private:
    struct RetiredMapping
    {
        uint64_t audioStamp;
        uint64_t viewStamp;
        std::unique_ptr<SharedFileMapping> mapping;
    };

    /** What one block reads, plays and writes back, as its steps work it out. */
    struct BlockPlan
    {
        int frames = 0;
        bool monitoring = false;
        uint64_t w = 0;              // the write index as loaded for this block
        uint64_t writeStamp = 0;     // the engine's stamp of its last write, loaded after w
        bool stampFits = true;       // no write between the loads: the stamp is w's
        uint32_t targetFrames = 0;   // the engine's
        uint64_t needed = 0;         // ring frames the converter may take for the block
        uint64_t avail = 0;          // ring frames buffered before the block
        uint64_t target = 0;         // what the fill before a block should be on average
        bool justPrimed = false;
        uint64_t lookAhead = 0;      // frames a restarted converter takes before its first output
        bool underrun = false;
        uint64_t from = 0;           // the ring frame the block reads from
        LiveMicSplicer::Plan splice; // shift 0: none
    };

    float wantedGain() noexcept;
    void moveGainTowards(float gain) noexcept;
    void resynchroniseIfNeeded(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    void observeClocks(const LiveMicIPC::SharedData& ring, const BlockPlan& plan) noexcept;
    void trimIfFarBehind(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    bool prime(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    bool startFromTheFill(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    bool startOnTheWritersClock(LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    double latencyErrorFrames(const LiveMicIPC::SharedData& ring, const BlockPlan& plan, uint64_t from) const noexcept;
    void planSplice(const LiveMicIPC::SharedData& ring, BlockPlan& plan) noexcept;
    void fadeOutUnderrun(int produced) noexcept;
    void finishRead(BlockPlan& plan, uint64_t used) noexcept;
    void steer(const LiveMicIPC::SharedData& ring, const BlockPlan& plan, uint64_t used) noexcept;
    void renderOutput(const juce::AudioSourceChannelInfo& info) noexcept;
    void writeBack(LiveMicIPC::SharedData& ring, const BlockPlan& plan, uint64_t used) noexcept;

    void readerLoop();
    void readerPass();
    bool publishedHeaderIsCurrent(uint64_t device, uint64_t inode) const;
    void silenceRamp(const juce::AudioSourceChannelInfo& info) noexcept;
    void restartConverter(const LiveMicIPC::SharedData& ring, uint64_t w) noexcept;
    size_t extendForFadeOut(const LiveMicIPC::SharedData& ring, uint64_t w, size_t count) noexcept;
    void copyFromRing(const LiveMicIPC::SharedData& ring, uint64_t first, size_t count, float* to) noexcept;
    void setMeters(float peak, float rms) noexcept;

    const ReaderTiming timing;
    // The older steering from the fill alone, chosen by QUORVIN_LIVE_MIC_STEERING=fill for a
    // bench that compares the two; no splices then.
    const bool steerByFill;
    std::function<int64_t()> clock;

    // Reader thread (and the destructor once it has stopped).
    std::unique_ptr<SharedFileMapping> currentMapping;
    std::vector<RetiredMapping> retiredMappings;
    uint64_t mappedDevice = 0;
    uint64_t mappedInode = 0;
    bool stopReader = false; // guarded by readerMutex
    std::atomic<uint64_t> readerPasses { 0 };
    std::thread readerThread;

    // Audio thread.
    uint64_t readPos = 0;
    uint64_t lastGeneration = 0;
    // The session the reader last started playing (a first start is no trim).
    uint64_t lastGenerationPlayed = 0;
    // The write position the last block found, and the ring frames read since it moved:
    // how late the writer is, so that the steering does not take a wait for a missing
    // packet for a change in latency.
    uint64_t lastSeenWrite = 0;
    uint64_t readSinceWrite = 0;
    float lastOutput = 0.0f;
    bool needsPrime = true;
    // The converter has taken frames the read position has not passed (an underrun's fade-out).
    bool converterAhead = false;
    bool resumeAfterOffline = false;
    float currentGain = 0.0f;
    float targetGain = 0.0f;
    int rampRemaining = 0;
    float rampStep = 0.0f;
    int rampLength = 2400;
    RateConverter resampler;
    LiveMicFillSteering fillSteering;
    LiveMicClockEstimate clocks;
    LiveMicSplicer splicer;
    // Host frames rendered since prepareToPlay: the host's clock for the estimate.
    uint64_t hostFrames = 0;
    double speedNow = 1.0;
    double levelCorrection = 0.0;
    bool speedSmoothed = false;
    double ratioStages[2] = { 1.0, 1.0 };
    double levelStages[2] = { 0.0, 0.0 };
    // What the writer's position runs ahead of its writes, as the level's target takes it:
    // as the clock estimate has it while the clocks are young, then following it slowly.
    double targetAhead = 0.0;
    bool hasTargetAhead = false;
    bool splicing = false;
    uint64_t hostFramesSinceSplice = 0;
    uint64_t splices = 0;
    std::vector<float> inputBuffer;
    std::vector<float> outputBuffer;
    double baseRatio = 1.0;
    bool lastBlockSilent = true;
    // The stored gain figure the applied factor was last derived from (NaN: never stored).
    float derivedForDb = std::numeric_limits<float>::quiet_NaN();
    float derivedLinear = LiveMicGain::defaultLinear;

    float gainFactor() noexcept;
};
