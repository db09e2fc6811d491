#include "enginelink/EngineLifecycleManager.h"

#include "enginelink/EngineReply.h"

#include <nlohmann/json.hpp>

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

namespace
{
constexpr const char* statusRoute = "/api/v1/status";
constexpr const char* registerRoute = "/api/v1/engine-clients/register";
constexpr const char* heartbeatRoute = "/api/v1/engine-clients/heartbeat";
constexpr const char* unregisterRoute = "/api/v1/engine-clients/unregister";

constexpr int64_t nextCycleMs = 5000;
constexpr int attemptsPerCycle = 10;
constexpr int childTimeoutMs = 2000;

// Set between the module's exit entry point and its entry point; trivially destructible,
// so it may be read by any exit handler.
std::atomic<bool> unloadingModule { false };

const char* const connectionLost = "Engine connection was lost; reconnecting.";
const char* const notReadyInTime = "The engine did not become ready in time.";
const char* const helperMissing = "Copy the complete Quorvin plugin bundle, including its Contents/Helpers folder.";
const char* const launchFailed = "Quorvin could not launch its engine helper.";

juce::String portInUseMessage()
{
    return "Port " + juce::String(EngineLifecycleManager::enginePort)
           + " is used by another app. Quit that app, then retry.";
}

/** 32 lower-case hexadecimal digits of a version-4 UUID, from the kernel's random source. */
juce::String makeClientId()
{
    uint8_t bytes[16] = {};
    size_t filled = 0;
    while (filled < sizeof bytes)
    {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += static_cast<size_t>(got);
    }
    if (filled < sizeof bytes)
    {
        // getrandom is missing or refused: read the same source through its device.
        if (FILE* urandom = std::fopen("/dev/urandom", "rb"))
        {
            filled = std::fread(bytes, 1, sizeof bytes, urandom);
            std::fclose(urandom);
        }
    }
    if (filled < sizeof bytes)
    {
        std::random_device device;
        for (auto& b : bytes)
            b = static_cast<uint8_t>(device());
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    return juce::String::toHexString(bytes, static_cast<int>(sizeof bytes), 0).toLowerCase();
}

bool isOurEngine(const std::string& body)
{
    const auto doc = EngineReply::parse(body);
    if (doc.is_discarded() || ! doc.is_object())
        return false;
    const auto app = doc.find("app");
    return app != doc.end() && app->is_string() && app->get_ref<const std::string&>() == "Quorvin";
}

bool acceptedLease(const EngineLifecycleManager::HttpReply& reply)
{
    if (! reply.replied || reply.status != 200 || reply.body.empty())
        return false;
    const auto doc = EngineReply::parse(reply.body);
    if (doc.is_discarded() || ! doc.is_object())
        return false;
    const auto ok = doc.find("ok");
    return ok != doc.end() && ok->is_boolean() && ok->get<bool>();
}
} // namespace

EngineLifecycleManager& EngineLifecycleManager::instance()
{
    // Destroyed by the exit handlers (or the module's unloading), while other threads of the
    // host may still run and other static objects are already gone. The worker is given
    // stopWaitMs for its last unregister. At exit, one that is not back by then keeps its
    // manager (never freed, so it touches nothing that was) and is detached, so that no
    // joinable thread is left for the runtime to end the process over. A module being
    // unloaded takes the worker's code with it: there the worker is waited for (every wait
    // of it is bounded and cut by stop(), so only a worker starved of the processor is late).
    // In the child of a fork the worker is not there: the manager, its lease and what the
    // worker was waiting on are the parent's, and are left as they are.
    struct ProcessManager
    {
        EngineLifecycleManager* manager = new EngineLifecycleManager();
        const pid_t madeIn = ::getpid();

        ~ProcessManager()
        {
            if (::getpid() != madeIn)
                return;
            if (! manager->stop())
            {
                if (! unloadingModule.load())
                {
                    manager->worker.detach();
                    return;
                }
                manager->worker.join();
            }
            delete manager;
        }
    };
    static ProcessManager process;
    return *process.manager;
}

void EngineLifecycleManager::moduleUnloading(bool unloading)
{
    unloadingModule.store(unloading);
}

EngineLifecycleManager::EngineLifecycleManager() : EngineLifecycleManager(systemServices(), true) {}

EngineLifecycleManager::EngineLifecycleManager(std::unique_ptr<Services> s, bool startWorker)
    : services(std::move(s)), timings(services->timings()), clientId(makeClientId())
{
    if (startWorker)
        worker = std::thread([this] { run(); });
}

EngineLifecycleManager::~EngineLifecycleManager()
{
    if (! stop())
        worker.join(); // a manager of its own: its owner waits
}

bool EngineLifecycleManager::stop()
{
    if (stopped)
        return true;
    {
        const std::lock_guard<std::mutex> guard(lock);
        stopRequested = true;
    }
    wake.notify_all();
    if (! worker.joinable())
    {
        runPass(); // no worker of its own: the final pass runs here
        stopped = true;
        return true;
    }
    // Whatever the worker waits for now (a connect that has not opened, a reply that never
    // comes or trickles) is of no use any more; its last unregister is bounded on its own.
    services->interrupt();
    bool ended = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        ended = wake.wait_for(guard, std::chrono::milliseconds(stopWaitMs), [this] { return workerEnded; });
    }
    if (! ended)
        return false;
    worker.join();
    stopped = true;
    return true;
}

void EngineLifecycleManager::addClient(int delayMs)
{
    const bool wasZero = clients.fetch_add(1) == 0;
    const std::lock_guard<std::mutex> guard(lock);
    const int64_t wanted = services->steadyMs() + delayMs;
    if (wasZero || notBeforeMs == 0 || notBeforeMs > wanted)
        notBeforeMs = wanted;
    if (state == State::Stopping)
        state = State::Starting;
    wake.notify_all();
}

void EngineLifecycleManager::removeClient()
{
    int32_t value = clients.load();
    while (value >= 1 && ! clients.compare_exchange_weak(value, value - 1))
    {
    }
    wake.notify_all();
}

void EngineLifecycleManager::requestRetry()
{
    const std::lock_guard<std::mutex> guard(lock);
    retryRequested = true;
    notBeforeMs = services->steadyMs();
    wake.notify_all();
}

juce::String EngineLifecycleManager::stateText(int32_t value)
{
    switch (static_cast<uint32_t>(value))
    {
        case 0: return "Not requested";
        case 1: return "Starting Engine...";
        case 2: return "Engine Connected";
        case 4: return "Stopping Engine...";
        default: return "Engine Unavailable";
    }
}

EngineLifecycleManager::Snapshot EngineLifecycleManager::getSnapshot() const
{
    const std::lock_guard<std::mutex> guard(lock);
    Snapshot s;
    s.state = static_cast<int32_t>(state);
    s.stateText = stateText(s.state);
    s.helperPath = helperPath;
    s.clientId = clientId;
    s.launchDetail = launchDetail;
    s.message = message;
    s.lastContactMs = lastContactMs;
    return s;
}

bool EngineLifecycleManager::isRetryRequested() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return retryRequested;
}

int64_t EngineLifecycleManager::getNotBeforeMs() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return notBeforeMs;
}

bool EngineLifecycleManager::resolveHelperPath()
{
    // The module lives in <bundle>/Contents/<platform folder>/; the helper beside it in Contents/Helpers.
    const std::filesystem::path module(services->ownModulePath());
    const std::string inBundle = (module.parent_path().parent_path() / "Helpers" / "Quorvin Engine.app").string();

    std::string chosen = inBundle;
    if (! services->isDirectory(inBundle) && services->isDirectory(legacyHelperPath))
        chosen = legacyHelperPath;

    const juce::String choice(juce::CharPointer_UTF8(chosen.c_str()));
    bool changed = false;
    {
        const std::lock_guard<std::mutex> guard(lock);
        changed = helperPath != choice;
        helperPath = choice;
    }
    if (changed)
        services->log("Quorvin engine helper: " + chosen);
    return choice.equalsIgnoreCase(juce::String(juce::CharPointer_UTF8(inBundle.c_str())));
}

std::string EngineLifecycleManager::leaseHostName(const std::string& systemHostName)
{
    // ".local" is ASCII, so folding ASCII letters finds it in any case without touching other bytes.
    std::string folded = systemHostName;
    for (auto& c : folded)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const auto cut = folded.rfind(".local");
    return cut == std::string::npos ? systemHostName : systemHostName.substr(0, cut);
}

bool EngineLifecycleManager::sendLeaseRequest(const std::string& route)
{
    return sendLeaseRequest(route, false);
}

bool EngineLifecycleManager::sendLeaseRequest(const std::string& route, bool last)
{
    try
    {
        std::string host;
        if (! services->readHostName(host))
            host.clear();
        nlohmann::json body = nlohmann::json::object();
        body["clientId"] = clientId.toStdString();
        body["hostName"] = leaseHostName(host);
        body["pluginVersion"] = QUORVIN_PLUGIN_VERSION;
        body["processId"] = services->processId();
        // A host name that is not UTF-8 is sent with replacement characters rather than not at all.
        const auto text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return acceptedLease(last ? services->lastPost(route, text, std::chrono::milliseconds(lastRequestMs))
                                  : services->post(route, text));
    }
    catch (...)
    {
        return false;
    }
}

void EngineLifecycleManager::run()
{
    resolveHelperPath();
    while (true)
    {
        {
            // A new wish (an instance or an editor came) ends the wait too, so the pass
            // runs at the wished time rather than at the end of a pass interval.
            std::unique_lock<std::mutex> guard(lock);
            const int64_t wish = notBeforeMs;
            const int64_t delay = passDelay(services->steadyMs(), wish);
            wake.wait_for(guard, std::chrono::milliseconds(delay),
                          [this, wish] { return stopRequested || retryRequested || notBeforeMs != wish; });
        }
        if (! runPass())
            break;
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        workerEnded = true;
    }
    wake.notify_all();
}

int64_t EngineLifecycleManager::nextPassDelayMs() const
{
    const int64_t now = services->steadyMs();
    int64_t wish = 0;
    {
        const std::lock_guard<std::mutex> guard(lock);
        wish = notBeforeMs;
    }
    return passDelay(now, wish);
}

int64_t EngineLifecycleManager::passDelay(int64_t now, int64_t wish) const
{
    int64_t delay = timings.passMs;
    if (clients.load() > 0)
    {
        if (wish > now)
            delay = std::min(delay, wish - now);
        else if (! registered && now < quickProbeUntilMs)
            delay = std::min(delay, std::min(nextQuickProbeMs, quickProbeUntilMs) - now);
    }
    return std::max<int64_t>(delay, 1);
}

bool EngineLifecycleManager::runPass()
{
    services->reapLaunchedPrograms();
    {
        std::unique_lock<std::mutex> guard(lock);
        if (stopRequested)
        {
            guard.unlock();
            if (registered)
                sendLeaseRequest(unregisterRoute, true);
            registered = false;
            return false;
        }
        if (retryRequested)
        {
            nextAttemptMs = 0;
            launchAttempts = 0;
            message.clear();
            retryRequested = false;
        }
    }
    try
    {
        pass();
    }
    catch (...)
    {
        // Nothing of a pass may end the worker; the next pass starts over.
    }
    return true;
}

void EngineLifecycleManager::pass()
{
    const int32_t count = clients.load();
    const int64_t now = services->steadyMs();

    if (count <= 0)
    {
        if (registered)
        {
            publishState(State::Stopping);
            sendLeaseRequest(unregisterRoute);
            registered = false;
        }
        bool changed = false;
        {
            const std::lock_guard<std::mutex> guard(lock);
            // An instance that came since the count was read keeps its wish (addClient
            // counts before it takes the lock).
            if (clients.load() > 0)
                return;
            changed = state != State::NotRequested;
            state = State::NotRequested;
            notBeforeMs = 0;
            launchAttempts = 0;
        }
        if (changed)
            services->log("Quorvin engine: " + stateText(static_cast<int32_t>(State::NotRequested)).toStdString());
        return;
    }

    int64_t notBefore = 0;
    State current = State::NotRequested;
    {
        const std::lock_guard<std::mutex> guard(lock);
        notBefore = notBeforeMs;
        current = state;
    }
    if (now < notBefore)
        return;

    if (registered && current == State::Connected)
    {
        heartbeat(now);
        return;
    }
    if (registered)
        return;
    if (now < nextAttemptMs)
    {
        if (now < quickProbeUntilMs && now >= nextQuickProbeMs)
            quickProbe(now);
        return;
    }
    attempt(now);
}

void EngineLifecycleManager::heartbeat(int64_t now)
{
    if (now < nextHeartbeatMs)
        return;
    if (sendLeaseRequest(heartbeatRoute))
    {
        heartbeatFailures = 0;
        nextHeartbeatMs = now + timings.heartbeatMs;
        const std::lock_guard<std::mutex> guard(lock);
        lastContactMs = services->wallClockMs();
        return;
    }
    if (heartbeatFailures < 2)
    {
        ++heartbeatFailures;
        nextHeartbeatMs = now + timings.heartbeatRetryMs;
        return;
    }
    heartbeatFailures = 0;
    registered = false;
    launchedAtMs = 0;
    publishState(State::Starting, connectionLost);
    nextAttemptMs = now;
}

void EngineLifecycleManager::attempt(int64_t now)
{
    publishState(State::Starting);

    const auto reply = services->get(statusRoute);
    if (! reply.replied || reply.status != 200)
    {
        failedAttempt(now);
        return;
    }
    if (! isOurEngine(reply.body))
    {
        // Another app holds the port: an engine launched now cannot answer there, so it is
        // not looked for between the attempts.
        publishState(State::Starting, portInUseMessage());
        failedAttempt(now, false);
        return;
    }
    if (! sendLeaseRequest(registerRoute))
    {
        failedAttempt(now);
        return;
    }
    leaseRegistered(now);
}

void EngineLifecycleManager::quickProbe(int64_t now)
{
    // Only our engine taking the lease counts; anything else is left to the next attempt,
    // which counts it and sets its message.
    nextQuickProbeMs = now + quickProbeMs;
    const auto reply = services->get(statusRoute);
    if (reply.replied && reply.status == 200 && isOurEngine(reply.body) && sendLeaseRequest(registerRoute))
        leaseRegistered(now);
}

void EngineLifecycleManager::leaseRegistered(int64_t now)
{
    registered = true;
    launchAttempts = 0;
    heartbeatFailures = 0;
    launchedAtMs = 0;
    quickProbeUntilMs = 0;
    nextHeartbeatMs = now + timings.heartbeatMs;
    bool changed = false;
    {
        const std::lock_guard<std::mutex> guard(lock);
        changed = state != State::Connected || message.isNotEmpty();
        state = State::Connected;
        message.clear();
        lastContactMs = services->wallClockMs();
    }
    if (changed)
        services->log("Quorvin engine: " + stateText(static_cast<int32_t>(State::Connected)).toStdString());
}

bool EngineLifecycleManager::launchStillStarting(int64_t now) const
{
    return launchedAtMs != 0 && now - launchedAtMs < attemptsPerCycle * timings.attemptMs;
}

void EngineLifecycleManager::failedAttempt(int64_t now, bool lookQuickly)
{
    if (launchAttempts == 0)
    {
        // A retry (an editor opening) while the engine launched moments ago is still
        // starting looks for that engine again instead of starting a second one.
        const bool starting = launchStillStarting(now);
        if (! starting)
            launchedAtMs = launch() ? now : 0;
        if (launchedAtMs != 0 && lookQuickly)
        {
            quickProbeUntilMs = now + timings.attemptMs;
            nextQuickProbeMs = now + quickProbeMs;
        }
    }
    const int32_t before = launchAttempts++;
    if (before < attemptsPerCycle - 1)
    {
        nextAttemptMs = now + timings.attemptMs;
        return;
    }
    juce::String stored;
    {
        const std::lock_guard<std::mutex> guard(lock);
        stored = message;
    }
    publishState(State::Unavailable, stored.isEmpty() ? juce::String(notReadyInTime) : juce::String());
    launchAttempts = 0;
    launchedAtMs = 0; // the launch had its time: the next cycle launches again
    nextAttemptMs = now + nextCycleMs;
}

bool EngineLifecycleManager::launch()
{
    {
        // A probe cut off because the manager stops is no reason to start an engine.
        const std::lock_guard<std::mutex> guard(lock);
        if (stopRequested)
            return false;
    }
    const bool inBundle = resolveHelperPath();
    std::string bundle;
    {
        const std::lock_guard<std::mutex> guard(lock);
        bundle = helperPath.toStdString();
    }

    if (! inBundle && services->kickstartLaunchAgent(legacyAgentLabel, childTimeoutMs))
    {
        publishLaunch("Legacy on-demand LaunchAgent started", {}, {});
        return true;
    }

    const std::string executable = bundle + "/Contents/MacOS/Quorvin Engine";
    if (! services->isRegularFile(executable))
    {
        publishLaunch("Helper bundle is missing", helperMissing, executable + " not found");
        return false;
    }

    const auto outcome = services->openApplication(bundle, { "--plugin-managed", "--disable-bluetooth" }, childTimeoutMs);
    if (outcome.succeeded)
        publishLaunch(inBundle ? "Bundled helper opened through LaunchServices" : "Legacy helper opened through LaunchServices",
                      {}, "pid " + std::to_string(outcome.pid));
    else
        publishLaunch("Helper launch failed", launchFailed, outcome.failure);
    return outcome.succeeded;
}

void EngineLifecycleManager::publishState(State newState, const juce::String& newMessage)
{
    bool changed = false;
    juce::String shownMessage;
    {
        const std::lock_guard<std::mutex> guard(lock);
        changed = state != newState || (newMessage.isNotEmpty() && newMessage != message);
        state = newState;
        if (newMessage.isNotEmpty())
            message = newMessage;
        shownMessage = message;
    }
    if (! changed)
        return;
    auto line = "Quorvin engine: " + stateText(static_cast<int32_t>(newState)).toStdString();
    if (shownMessage.isNotEmpty())
        line += " - " + shownMessage.toStdString();
    services->log(line);
}

void EngineLifecycleManager::publishLaunch(const juce::String& detail, const juce::String& newMessage,
                                           const std::string& note)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        launchDetail = detail;
        if (newMessage.isNotEmpty())
            message = newMessage;
    }
    auto line = "Quorvin engine launch: " + detail.toStdString();
    if (! note.empty())
        line += " (" + note + ")";
    if (newMessage.isNotEmpty())
        line += " - " + newMessage.toStdString();
    services->log(line);
}
