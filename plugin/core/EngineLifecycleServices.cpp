// The machine behind the engine lifecycle manager: clocks, HTTP to the engine on the
// loopback address, the file system, the host name and the platform's launcher.

#include "core/EngineLifecycleManager.h"

#include "ApplicationLauncher.h"
#include "ModulePath.h"
#include "TestTimings.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{
constexpr const char* engineHost = "127.0.0.1";
constexpr std::chrono::milliseconds exchangeTimeout { 600 };
// 1 MiB, or 1,048,576 bytes, counted over the body only.
constexpr size_t maxReplyBytes = 1 << 20;

// Two threads can meet here: one runs an exchange while another calls interrupt(). They share only
// interrupted and activeSocket, both guarded by activeLock, which is never held during network
// work, so interrupt() does not wait for a slow reply. Nothing clears interrupted again, so after
// an interrupt every later get() and post() returns an empty reply at once.
class SystemEngineServices final : public EngineLifecycleManager::Services
{
public:
    // Splits the timeout into the whole seconds and remaining microseconds that httplib takes: 600
    // ms becomes 0 s and 600,000 us, 1500 ms becomes 1 s and 500,000 us.
    explicit SystemEngineServices(std::chrono::milliseconds timeout)
        : timeoutSeconds(static_cast<time_t>(timeout.count() / 1000)),
          timeoutMicroseconds(static_cast<time_t>(timeout.count() % 1000 * 1000))
    {
    }

    // For measuring intervals: this clock never runs backwards, unlike wallClockMs(), which
    // follows changes to the system time.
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
        // stat() follows symbolic links, so a link to a directory counts as one. A missing or
        // unreadable path gives false.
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
        // The failure text is the step that failed, followed by the system's error text only when
        // an error number was recorded.
        if (! launch.started)
            outcome.failure = launch.failedStep + (launch.error != 0 ? std::string(": ") + std::strerror(launch.error) : "");
        return outcome;
    }

    void reapLaunchedPrograms() override { launcher.reapFinished(); }

    bool readHostName(std::string& name) override
    {
        char buffer[256] = {};
        // One byte less than the buffer is offered, so the zeroed last byte still ends the string
        // if a long name is cut without a terminator.
        if (::gethostname(buffer, sizeof buffer - 1) != 0)
            return false;
        name = buffer;
        return true;
    }

    int64_t processId() override { return static_cast<int64_t>(::getpid()); }

    EngineLifecycleManager::Timings timings() override
    {
        EngineLifecycleManager::Timings t;
        // Each value already in t is passed as the fallback for its own name, so the built-in
        // timings stay defined in one place.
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

private:
    const time_t timeoutSeconds;
    const time_t timeoutMicroseconds;
    qvlauncher::ApplicationLauncher launcher;
    std::mutex activeLock;
    bool interrupted = false; // activeLock
    int activeSocket = -1;    // activeLock: our own descriptor of the exchange's socket, or -1

    void interrupt() override
    {
        // The lock keeps releaseSocket() from closing the descriptor between the test and the
        // shutdown, when its number could already belong to another file.
        const std::lock_guard<std::mutex> guard(activeLock);
        interrupted = true;
        // Shutting the socket down ends its connect, read or write at once, whichever the
        // exchange is in: a connect that has not opened yet as well as a reply that trickles.
        if (activeSocket >= 0)
            ::shutdown(activeSocket, SHUT_RDWR);
    }

    /** Keeps a descriptor of the exchange's socket from before its connect, so that
        interrupt() can reach it; being our own, it can never name another file. */
    void adoptSocket(int socket)
    {
        const std::lock_guard<std::mutex> guard(activeLock);
        // The client may open more than one socket in an exchange; the earlier duplicate is closed
        // first so that it does not leak.
        if (activeSocket >= 0)
            ::close(activeSocket);
        // A duplicate refers to the same socket, so shutting it down also ends the client's
        // connection. The close-on-exec flag keeps launched programs from inheriting it. On
        // failure the result is -1, which the other methods treat as no socket.
        activeSocket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
        // Catches an interrupt that arrived after exchange() tested the flag but before there was
        // a socket to shut down.
        if (interrupted && activeSocket >= 0)
            ::shutdown(activeSocket, SHUT_RDWR);
    }

    // The client closes only its own descriptor; the connection would stay open for as long as
    // this duplicate did.
    void releaseSocket()
    {
        const std::lock_guard<std::mutex> guard(activeLock);
        if (activeSocket >= 0)
            ::close(activeSocket);
        activeSocket = -1;
    }

    bool isInterrupted()
    {
        const std::lock_guard<std::mutex> guard(activeLock);
        return interrupted;
    }

    // Makes one request on a connection of its own. A reply with any HTTP status sets replied; an
    // interrupt, a connection error, a timeout, an oversized body or an exception leaves the reply
    // as constructed.
    EngineLifecycleManager::HttpReply exchange(const char* method, const std::string& path, const std::string& jsonBody)
    {
        EngineLifecycleManager::HttpReply reply;
        if (isInterrupted())
            return reply;
        // Drops the duplicate on every way out, exceptions included. It outlives the client, which
        // is local to the try block.
        struct Release
        {
            SystemEngineServices& owner;
            ~Release() { owner.releaseSocket(); }
        } release { *this };
        try
        {
            httplib::Client client(engineHost, EngineLifecycleManager::enginePort);
            client.set_socket_options([this](int socket) { adoptSocket(socket); });
            // The same limit applies separately to connecting, reading and writing, so a whole
            // exchange can last longer than one timeout.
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
            // Returning false makes httplib cancel the transfer, so send() reports failure and the
            // partial body is discarded. With 1,048,000 bytes held, a further 600 would pass the
            // bound and be refused.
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
                // With a content receiver set, httplib hands the data to it and leaves the
                // result's own body empty, so the collected text is used.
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
    return systemServices(exchangeTimeout);
}

std::unique_ptr<EngineLifecycleManager::Services> EngineLifecycleManager::systemServices(std::chrono::milliseconds timeout)
{
    // Each call builds a separate object with its own launcher and interrupt flag, so interrupting
    // one leaves the others working.
    return std::make_unique<SystemEngineServices>(timeout);
}
