#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** The one manager per DAW process that launches and leases the engine for every
    plug-in instance.

    While at least one instance wants the engine, the worker probes the engine's status
    route on the loopback address, launches the engine helper when nothing answers,
    registers one lease for the whole process and renews it with heartbeats. When the last
    instance goes, or the module is unloaded, it unregisters the lease; the engine decides
    for itself when to quit. The public operations only change a few fields under the lock
    and wake the worker: every request and every child process runs on the worker.

    Probes, retries and heartbeats are scheduled on the steady clock, so a step of the
    system clock never stops or bunches them; only lastContactMs is wall-clock time.

    Right after a launch the engine is looked for every quickProbeMs until the next
    attempt is due, so registration follows the engine's own start-up rather than the
    attempt step; a retry while a launch is still starting probes again without
    launching a second engine. */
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

    /** One HTTP exchange with the engine; replied is false when no reply came. */
    struct HttpReply
    {
        bool replied = false;
        int status = 0;
        std::string body;
    };

    /** What a helper launch came to. */
    struct LaunchOutcome
    {
        bool succeeded = false;
        int pid = -1;
        std::string failure; // what went wrong, for the log
    };

    /** The durations of the manager's time rules. */
    struct Timings
    {
        int64_t heartbeatMs = 2000;     // between heartbeats
        int64_t heartbeatRetryMs = 500; // after a failed heartbeat
        int64_t attemptMs = 1000;       // between the attempts of a cycle
        int64_t passMs = 250;           // the worker's longest wait between passes
    };

    /** Everything the manager needs of the machine: clocks, the engine's HTTP port, the
        file system and the launcher. The running plug-in uses systemServices(); tests
        hand in fakes. Called from the worker only, except the two clocks. */
    class Services
    {
    public:
        virtual ~Services() = default;
        /** Milliseconds of a monotonic clock; never 0 in practice. */
        virtual int64_t steadyMs() = 0;
        /** Milliseconds since 1970 (UTC) from the system clock. */
        virtual int64_t wallClockMs() = 0;
        /** GET from 127.0.0.1:8080 with 0.6 s connection and read time-outs. */
        virtual HttpReply get(const std::string& path) = 0;
        /** POST of a JSON body to 127.0.0.1:8080, 0.6 s connection, read and write time-outs. */
        virtual HttpReply post(const std::string& path, const std::string& jsonBody) = 0;
        /** Absolute path of the plug-in's own loaded executable file. */
        virtual std::string ownModulePath() = 0;
        virtual bool isDirectory(const std::string& path) = 0;
        virtual bool isRegularFile(const std::string& path) = 0;
        /** Starts the user's on-demand launch agent of that label; true on success. */
        virtual bool kickstartLaunchAgent(const std::string& label, int timeoutMs) = 0;
        /** Opens an application bundle in the background with these arguments. */
        virtual LaunchOutcome openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                                              int timeoutMs) = 0;
        /** Collects the launched programs that have ended; called on every pass, never blocks. */
        virtual void reapLaunchedPrograms() = 0;
        /** The system host name; false when it cannot be read. */
        virtual bool readHostName(std::string& name) = 0;
        virtual int64_t processId() = 0;
        /** One line of the plug-in's diagnostic log. */
        virtual void log(const std::string& line) = 0;
        /** The last unregister: a POST as above whose whole exchange ends within bound,
            and which interrupt() does not cut. Nothing it uses may be an object that the
            process's exit destroys: the process may be exiting while it runs. */
        virtual HttpReply lastPost(const std::string& path, const std::string& jsonBody, std::chrono::milliseconds bound)
        {
            (void) bound;
            return post(path, jsonBody);
        }
        /** Makes the request in flight end at once, and every later one but lastPost fail
            at once. Called from another thread when the manager stops. */
        virtual void interrupt() {}
        /** The durations to use, asked once when the manager is built. The running
            plug-in's come from the QUORVIN_TEST_TIMINGS test hook (pluginHeartbeat,
            pluginHeartbeatRetry, pluginAttempt, pluginPass), else the built-in ones. */
        virtual Timings timings() { return {}; }
    };

    /** The services of the running plug-in: this machine's clocks, HTTP on loopback and
        the launcher of the platform layer. */
    static std::unique_ptr<Services> systemServices();
    /** The same with another time-out for the connection, reads and writes of each
        exchange in place of the 0.6 s (tests that tell an interrupt from a time-out). */
    static std::unique_ptr<Services> systemServices(std::chrono::milliseconds exchangeTimeout);

    /** The process-wide manager, built on first use. When the process exits it stops as
        stop() does; a worker that has not ended by then is not waited for: it is detached,
        and the manager it runs on is never freed. When the module is unloaded after its
        exit entry point (moduleUnloading), such a worker is waited for instead: its code
        goes with the module. */
    static EngineLifecycleManager& instance();

    /** The host called the module's exit entry point (true) or its entry point again
        (false): what follows is the module's unloading rather than the process's exit. */
    static void moduleUnloading(bool unloading);

    /** A manager of its own on the given services. Without a worker nothing happens
        until runPass is called, pass by pass (tests drive it that way). */
    EngineLifecycleManager(std::unique_ptr<Services> services, bool startWorker);

    /** Stops (see stop()) and, should the worker not have ended in that time, waits for it. */
    ~EngineLifecycleManager();

    /** Ends the worker: the exchange it is in (a probe, a heartbeat, a registration) is cut
        off at once, and a registered lease is given back with one unregister bounded by
        lastRequestMs; the engine lets a lease it never hears of again expire. True once the
        worker has ended and been joined, which is within stopWaitMs however the engine
        behaves; false when it is still running then (the caller decides whether to wait).
        Without a worker of its own, the final pass runs here. Called once, by the owner. */
    bool stop();

    /** The last unregister's bound, and how long stop() waits for the worker. */
    static constexpr int lastRequestMs = 500;
    static constexpr int stopWaitMs = 700;

    /** One more plug-in instance wants the engine, from delayMs milliseconds on. */
    void addClient(int delayMs);

    /** One instance no longer wants the engine; the count never goes below zero. */
    void removeClient();

    /** Starts a fresh probe and launch cycle at once. */
    void requestRetry();

    Snapshot getSnapshot() const;

    /** The text shown for a state value; values outside 0..4 read "Engine Unavailable". */
    static juce::String stateText(int32_t state);

    /** Chooses the helper bundle and stores it; true when it is the one inside the plug-in bundle. */
    bool resolveHelperPath();

    /** Sends one lease request; true when the engine accepted it. */
    bool sendLeaseRequest(const std::string& route);

    /** One pass of the worker after its wait: false once a stop was requested, after the
        lease (if any) has been unregistered. */
    bool runPass();

    /** The lease body's host name: cut before the last ".local", in any case. */
    static std::string leaseHostName(const std::string& systemHostName);

    /** How long the worker waits before its next pass: the pass interval, cut short to
        the wished time (notBeforeMs) and, while a launched engine is looked for, to the
        next quick probe. Called on the worker's thread (or the thread driving passes). */
    int64_t nextPassDelayMs() const;

    /** Lock-protected reads of the fields that the operations above change. */
    bool isRetryRequested() const;
    int64_t getNotBeforeMs() const;

    /** Where a legacy installation keeps the engine helper. */
    static constexpr const char* legacyHelperPath = "/Library/Application Support/Quorvin/Quorvin Engine.app";
    /** The legacy installation's on-demand launch agent. */
    static constexpr const char* legacyAgentLabel = "com.quorvin.engine";
    static constexpr int enginePort = 8080;
    /** How often a launched engine is looked for until the next attempt is due. */
    static constexpr int64_t quickProbeMs = 50;

    EngineLifecycleManager(const EngineLifecycleManager&) = delete;
    EngineLifecycleManager& operator=(const EngineLifecycleManager&) = delete;

private:
    EngineLifecycleManager();

    void run();
    void pass();
    /** last: the final unregister, sent through Services::lastPost. */
    bool sendLeaseRequest(const std::string& route, bool last);
    void heartbeat(int64_t now);
    void attempt(int64_t now);
    void quickProbe(int64_t now);
    void leaseRegistered(int64_t now);
    /** lookQuickly: a launched engine may still come up on the port, so it is probed
        every quickProbeMs until the next attempt. */
    void failedAttempt(int64_t now, bool lookQuickly = true);
    /** True when an engine was started (the helper opened, or the launch agent kicked). */
    bool launch();
    /** A launch that has not registered yet and is still within a cycle's time to answer. */
    bool launchStillStarting(int64_t now) const;
    int64_t passDelay(int64_t now, int64_t wish) const;
    /** Sets the state; a non-empty message replaces the stored one. Logs what changed. */
    void publishState(State newState, const juce::String& newMessage = {});
    void publishLaunch(const juce::String& detail, const juce::String& newMessage, const std::string& note);

    const std::unique_ptr<Services> services;
    const Timings timings;

    mutable std::mutex lock;
    std::condition_variable wake;
    std::thread worker;

public:
    std::atomic<int32_t> clients { 0 };

private:
    bool stopRequested = false;
    bool workerEnded = false; // lock
    bool stopped = false;     // the owner's: stop() has ended the worker (or made the final pass)
    bool registered = false;
    bool retryRequested = false;
    int32_t launchAttempts = 0;
    int32_t heartbeatFailures = 0;
    int64_t notBeforeMs = 0;     // steady clock
    int64_t nextAttemptMs = 0;   // steady clock
    int64_t nextHeartbeatMs = 0; // steady clock
    int64_t launchedAtMs = 0;      // steady clock, worker only: the start not registered yet; 0 when none
    int64_t quickProbeUntilMs = 0; // steady clock, worker only: quick probes run before this time
    int64_t nextQuickProbeMs = 0;  // steady clock, worker only
    State state = State::NotRequested;
    juce::String helperPath;
    juce::String clientId;
    juce::String launchDetail;
    juce::String message;
    int64_t lastContactMs = 0; // wall clock
};
