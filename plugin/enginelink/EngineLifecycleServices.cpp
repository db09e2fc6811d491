// The machine behind the engine lifecycle manager: clocks, HTTP to the engine on the
// loopback address, the file system, the host name and the platform's launcher.
//
// The exchanges with the engine run on sockets of our own (LoopbackHttp), never through
// an HTTP library: the worker may still be sending the last unregister while the process
// exits, and a library's static objects (cpp-httplib parses every status line with a
// function-local static regex) may be destroyed by then.

#include "enginelink/EngineLifecycleManager.h"

#include "enginelink/LoopbackHttp.h"

#include "ApplicationLauncher.h"
#include "ModulePath.h"
#include "TestTimings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace
{
constexpr std::chrono::milliseconds exchangeTimeout { 600 };
constexpr size_t maxReplyBytes = 1 << 20;

class SystemEngineServices final : public EngineLifecycleManager::Services
{
public:
    explicit SystemEngineServices(std::chrono::milliseconds timeout)
    {
        // Each step (the connect, a send, a receive) within the time-out, the whole exchange
        // within twice that: an engine that trickles its reply cannot hold a pass for longer.
        const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 1, 3600 * 1000));
        limits.connectTimeoutMs = ms;
        limits.writeTimeoutMs = ms;
        limits.readTimeoutMs = ms;
        limits.totalTimeoutMs = 2 * ms;
        limits.maxReplyBytes = maxReplyBytes;
        // As the lease requests always have: the engine closes each connection after its reply.
        limits.connectionClose = true;
    }

    int64_t steadyMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    int64_t wallClockMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }

    EngineLifecycleManager::HttpReply get(const std::string& path) override
    {
        return exchange("GET", path, {});
    }

    EngineLifecycleManager::HttpReply post(const std::string& path, const std::string& jsonBody) override
    {
        return exchange("POST", path, jsonBody);
    }

    EngineLifecycleManager::HttpReply lastPost(const std::string& path, const std::string& jsonBody,
                                               std::chrono::milliseconds bound) override
    {
        // Not cut by interrupt(): this is what the worker still sends after it. Its bound
        // is the whole exchange's.
        LoopbackHttp::Limits last = limits;
        const int ms = static_cast<int>(std::max<int64_t>(bound.count(), 1));
        last.connectTimeoutMs = ms;
        last.writeTimeoutMs = ms;
        last.readTimeoutMs = ms;
        last.totalTimeoutMs = ms;
        return toReply(LoopbackHttp::exchange(engine, hostHeader, "POST", path, jsonBody, "application/json", last, {}));
    }

    std::string ownModulePath() override { return qvlauncher::ownModulePath(); }

    bool isDirectory(const std::string& path) override
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

    bool isRegularFile(const std::string& path) override
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }

    bool kickstartLaunchAgent(const std::string& label, int timeoutMs) override
    {
        return qvlauncher::kickstartLaunchAgent(label, timeoutMs);
    }

    EngineLifecycleManager::LaunchOutcome openApplication(const std::string& bundlePath,
                                                          const std::vector<std::string>& arguments,
                                                          int /*timeoutMs*/) override
    {
        // posix_spawn returns once the exec has happened: there is no child to wait for.
        const auto launch = launcher.open(bundlePath, arguments);
        EngineLifecycleManager::LaunchOutcome outcome;
        outcome.succeeded = launch.started;
        outcome.pid = launch.pid;
        if (! launch.started)
            outcome.failure = launch.failedStep + (launch.error != 0 ? std::string(": ") + std::strerror(launch.error) : "");
        return outcome;
    }

    void reapLaunchedPrograms() override { launcher.reapFinished(); }

    bool readHostName(std::string& name) override
    {
        char buffer[256] = {};
        if (::gethostname(buffer, sizeof buffer - 1) != 0)
            return false;
        name = buffer;
        return true;
    }

    int64_t processId() override { return static_cast<int64_t>(::getpid()); }

    EngineLifecycleManager::Timings timings() override
    {
        EngineLifecycleManager::Timings t;
        auto read = [](const char* name, int64_t builtIn) {
            return static_cast<int64_t>(testtimings::get(name, std::chrono::milliseconds(builtIn)).count());
        };
        t.heartbeatMs = read("pluginHeartbeat", t.heartbeatMs);
        t.heartbeatRetryMs = read("pluginHeartbeatRetry", t.heartbeatRetryMs);
        t.attemptMs = read("pluginAttempt", t.attemptMs);
        t.passMs = read("pluginPass", t.passMs);
        if (const std::string inEffect = testtimings::describe(); ! inEffect.empty())
            log("Quorvin test timings in effect: " + inEffect);
        return t;
    }

    void log(const std::string& line) override
    {
        // Straight to the host's standard error: usable at any time, also while the module unloads.
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    void interrupt() override { interrupted.store(true); }

private:
    const sockaddr_in engine = LoopbackHttp::loopback(EngineLifecycleManager::enginePort);
    const std::string hostHeader = "127.0.0.1:" + std::to_string(EngineLifecycleManager::enginePort);
    LoopbackHttp::Limits limits;
    qvlauncher::ApplicationLauncher launcher;
    // Once set, an exchange in flight ends within LoopbackHttp::stopCheckMs and every later
    // one (but lastPost) fails at once.
    std::atomic<bool> interrupted { false };

    static EngineLifecycleManager::HttpReply toReply(const LoopbackHttp::Reply& done)
    {
        EngineLifecycleManager::HttpReply reply;
        if (done.complete)
        {
            reply.replied = true;
            reply.status = done.status;
            reply.body = done.body;
        }
        return reply;
    }

    EngineLifecycleManager::HttpReply exchange(const char* method, const std::string& path, const std::string& jsonBody)
    {
        if (interrupted.load())
            return {};
        const bool post = std::strcmp(method, "POST") == 0;
        return toReply(LoopbackHttp::exchange(engine, hostHeader, method, path, jsonBody, post ? "application/json" : "",
                                              limits, [this] { return interrupted.load(); }));
    }
};
} // namespace

std::unique_ptr<EngineLifecycleManager::Services> EngineLifecycleManager::systemServices()
{
    return systemServices(exchangeTimeout);
}

std::unique_ptr<EngineLifecycleManager::Services> EngineLifecycleManager::systemServices(std::chrono::milliseconds timeout)
{
    return std::make_unique<SystemEngineServices>(timeout);
}
