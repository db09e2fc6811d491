#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace LiveMicIPC
{
struct SharedData;
}

/** Plays Live Mic audio from the shared-memory ring into the processor's output.

    This is the source's outer interface: the monitor switches and gain that the
    editor and the host state set, the meters and scope the editor shows, the
    published ring header and the framework audio-source operations. The ring
    reader thread and the resampler are not part of it yet: no ring is ever mapped,
    so the source renders silence and its meters stay at the floor. */
class LiveMicMonitorSource : public juce::AudioSource
{
public:
    explicit LiveMicMonitorSource(juce::File ringFile);
    ~LiveMicMonitorSource() override;

    LiveMicMonitorSource(const LiveMicMonitorSource&) = delete;
    LiveMicMonitorSource& operator=(const LiveMicMonitorSource&) = delete;

    void prepareToPlay(int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock(const juce::AudioSourceChannelInfo& info) override;

    /** True while a ring is published and its session streams into it (audio thread, lock-free). */
    bool isRingActive() const noexcept;

    /** "IPC missing", "IPC size mismatch", "IPC unmapped", ... or "IPC ready". Never fails. */
    juce::String getSharedMemoryStatusText() const;

    /** The ring file's size in bytes; 0 when it is missing, a folder or cannot be examined. */
    int64_t getIpcFileSize() const;

    static constexpr int64_t ringFileBytes = 192240;

    const juce::File ringFile;

    std::atomic<LiveMicIPC::SharedData*> header { nullptr };
    std::mutex readerMutex;
    std::condition_variable readerWake;

    double hostSampleRate = 48000.0;
    int hostBlockSize = 0;

    std::atomic<bool> monitor { false };
    std::atomic<bool> muted { false };
    std::atomic<bool> safe { true };
    // Written by the host's state thread and by the editor on the message thread.
    std::atomic<float> gainDb { -12.0f };
    std::atomic<float> gainLinear { 0.25f };
    std::atomic<bool> resetRequested { false };

    // Written by the audio thread, read by the editor without a lock (display only).
    float scope[128] = {};
    float peakDb = -100.0f;
    float rmsDb = -100.0f;
};
