#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

/** The one manager per DAW process that launches and leases the engine for every
    plug-in instance.

    This is the manager's outer interface: the client count, the retry request and
    the snapshot that the editor shows. The worker that probes, launches, registers
    and renews the lease is not part of it yet, so the state stays "Not requested". */
class EngineLifecycleManager
{
public:
    enum class State : int32_t
    {
        NotRequested = 0,
        Starting = 1,
        Connected = 2,
        Unavailable = 3,
        Stopping = 4
    };

    struct Snapshot
    {
        int32_t state = 0;
        juce::String stateText;
        juce::String helperPath;
        juce::String clientId;
        juce::String launchDetail;
        juce::String message;
        int64_t lastContactMs = 0;
    };

    /** The process-wide manager, built on first use and destroyed at exit. */
    static EngineLifecycleManager& instance();

    /** One more plug-in instance wants the engine, from delayMs milliseconds on. */
    void addClient(int delayMs);

    /** One instance no longer wants the engine; the count never goes below zero. */
    void removeClient();

    /** Starts a fresh probe and launch cycle at once. */
    void requestRetry();

    Snapshot getSnapshot() const;

    /** The text shown for a state value; values outside 0..4 read "Engine Unavailable". */
    static juce::String stateText(int32_t state);

    /** Lock-protected reads of the fields that the operations above change. */
    bool isRetryRequested() const;
    int64_t getNotBeforeMs() const;

    std::atomic<int32_t> clients { 0 };

    EngineLifecycleManager(const EngineLifecycleManager&) = delete;
    EngineLifecycleManager& operator=(const EngineLifecycleManager&) = delete;

private:
    EngineLifecycleManager();
    ~EngineLifecycleManager();

    static int64_t wallClockMs();

    mutable std::mutex lock;
    std::condition_variable wake;
    bool retryRequested = false;
    int64_t notBeforeMs = 0;
    State state = State::NotRequested;
    juce::String helperPath;
    juce::String clientId;
    juce::String launchDetail;
    juce::String message;
    int64_t lastContactMs = 0;
};
