#pragma once

#include "core/ThreadEpoch.h"
#include "core/LiveMicFillSteering.h"
#include "core/LiveMicGain.h"
#include "core/RateConverter.h"
#include "core/SharedFileMapping.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
    engine's write position, converts it to the host's rate with a band-limited converter
    whose speed is steered so that the buffered amount returns to its target and stays
    there, applies the monitor gain with 50 ms ramps, meters the block and writes its
    read position and measurements back into the ring header.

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
    double readerSpeed() const noexcept { return steering.speed(); }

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

    void readerLoop();
    void readerPass();
    bool publishedHeaderIsCurrent(uint64_t device, uint64_t inode) const;
    void silenceRamp(const juce::AudioSourceChannelInfo& info) noexcept;
    void restartConverter(const LiveMicIPC::SharedData& ring, uint64_t w) noexcept;
    size_t extendForFadeOut(const LiveMicIPC::SharedData& ring, uint64_t w, size_t count) noexcept;
    void copyFromRing(const LiveMicIPC::SharedData& ring, uint64_t first, size_t count, float* to) noexcept;
    void setMeters(float peak, float rms) noexcept;

    const ReaderTiming timing;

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
    LiveMicFillSteering steering;
    std::vector<float> inputBuffer;
    std::vector<float> outputBuffer;
    double baseRatio = 1.0;
    bool lastBlockSilent = true;
    // The stored gain figure the applied factor was last derived from (NaN: never stored).
    float derivedForDb = std::numeric_limits<float>::quiet_NaN();
    float derivedLinear = LiveMicGain::defaultLinear;

    float gainFactor() noexcept;
};
