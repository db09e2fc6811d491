// The machine behind the engine lifecycle manager: clocks, HTTP to the engine on the
// loopback address, the file system, the host name and the platform's launcher.

#include "core/EngineLifecycleManager.h"

#include "ApplicationLauncher.h"
#include "ModulePath.h"

#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
constexpr const char* engineHost = "127.0.0.1";
constexpr time_t timeoutSeconds = 0;
constexpr time_t timeoutMicroseconds = 600000;
constexpr size_t maxReplyBytes = 1 << 20;

class SystemEngineServices final : public EngineLifecycleManager::Services
{
public:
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
                                                          int timeoutMs) override
    {
        const auto launch = launcher.open(bundlePath, arguments, timeoutMs);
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

    void log(const std::string& line) override
    {
        // Straight to the host's standard error: usable at any time, also while the module unloads.
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

private:
    qvlauncher::ApplicationLauncher launcher;
    std::atomic<bool> interrupted { false };
    std::mutex activeLock;
    httplib::Client* active = nullptr; // the exchange in flight, guarded by activeLock

    void interrupt() override
    {
        interrupted.store(true);
        const std::lock_guard<std::mutex> guard(activeLock);
        if (active != nullptr)
            active->stop(); // shuts the socket down; the exchange in flight fails at once
    }

    EngineLifecycleManager::HttpReply exchange(const char* method, const std::string& path, const std::string& jsonBody)
    {
        EngineLifecycleManager::HttpReply reply;
        if (interrupted.load())
            return reply;
        try
        {
            httplib::Client client(engineHost, EngineLifecycleManager::enginePort);
            struct Active
            {
                SystemEngineServices& owner;
                Active(SystemEngineServices& o, httplib::Client* c) : owner(o)
                {
                    const std::lock_guard<std::mutex> guard(owner.activeLock);
                    owner.active = c;
                }
                ~Active()
                {
                    const std::lock_guard<std::mutex> guard(owner.activeLock);
                    owner.active = nullptr;
                }
            } registration(*this, &client);
            if (interrupted.load())
                return reply;
            client.set_connection_timeout(timeoutSeconds, timeoutMicroseconds);
            client.set_read_timeout(timeoutSeconds, timeoutMicroseconds);
            client.set_write_timeout(timeoutSeconds, timeoutMicroseconds);
            client.set_keep_alive(false);

            httplib::Request request;
            request.method = method;
            request.path = path;
            if (request.method == "POST")
            {
                request.body = jsonBody;
                request.set_header("Content-Type", "application/json");
            }
            // Whatever answers on the port, its reply is read up to a bound only.
            std::string body;
            request.content_receiver = [&body](const char* data, size_t length, uint64_t, uint64_t) {
                if (body.size() + length > maxReplyBytes)
                    return false;
                body.append(data, length);
                return true;
            };
            if (auto result = client.send(request))
            {
                reply.replied = true;
                reply.status = result->status;
                reply.body = std::move(body);
            }
        }
        catch (...)
        {
            reply = {};
        }
        return reply;
    }
};
} // namespace

std::unique_ptr<EngineLifecycleManager::Services> EngineLifecycleManager::systemServices()
{
    return std::make_unique<SystemEngineServices>();
}
