#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class RemoteSessionHost;

/** The time rules of the code coordinator's worker. Tests shorten them or step the clock; the
    engine keeps the defaults. */
struct RemoteCodeTimings
{
    /** Between two polls of the room. */
    std::chrono::milliseconds pollInterval { 2000 };
    /** From create to the host's invitation, at most. */
    std::chrono::milliseconds discoveryTimeout { 20000 };
    /** The steady clock the rules are measured on; empty means std::chrono::steady_clock. */
    std::function<std::chrono::steady_clock::time_point()> now;
};

/** Matches a six-digit code to a room of the signalling service and brings the
    approved singer to the Remote Session host.

    Everything that talks to the host or to the service runs on the coordinator's own
    worker; status(), create(), decision() and end() only queue commands and copy the
    published status document, so they return at once. */
class RemoteCodeCoordinator
{
public:
    /** Sends one signalling request (path under the service, JSON body) and returns its JSON reply;
        an empty function means the built-in HTTPS sender, httpsPost. */
    using RequestFunction = std::function<nlohmann::json(const std::string& path, const nlohmann::json& body)>;

    /** One operation for the worker. */
    struct Command
    {
        std::string name;     // "create", "end" or "decision"
        std::string argument; // the request id of a decision, otherwise empty
        bool flag = false;    // approved, for a decision
    };

    using Clock = std::chrono::steady_clock;
    using Timings = RemoteCodeTimings;

    RemoteCodeCoordinator(RemoteSessionHost& host, std::string desktopId, std::string desktopName,
                          RequestFunction request, bool useStun, Timings timings = {});
    /** Ends the room (host closed, service told) and joins the worker. */
    ~RemoteCodeCoordinator();

    RemoteCodeCoordinator(const RemoteCodeCoordinator&) = delete;
    RemoteCodeCoordinator& operator=(const RemoteCodeCoordinator&) = delete;

    /** A copy of the published status document. */
    nlohmann::json status();
    /** Replaces every waiting command with a new session; publishes "starting". */
    nlohmann::json create();
    /** Replaces every waiting command with the end of the session; publishes "stopping". */
    nlohmann::json end();
    /** Queues the desktop user's decision on a singer request. Throws std::invalid_argument
        "Invalid request" for an id that is not 32 lower-case hex digits, std::runtime_error
        "Busy" when four commands are already waiting. */
    nlohmann::json decision(const std::string& requestId, bool approved);

    /** One signalling request through the transport; the reply must be an object whose "ok" is true. */
    nlohmann::json call(const std::string& path, const nlohmann::json& body);

    static constexpr std::chrono::milliseconds passInterval { 100 };
    static constexpr size_t maxWaitingCommands = 4;
    static constexpr size_t maxRequests = 5;

private:
    void run();
    void pass(const Command* command);
    void handleCommand(const Command& command);
    void endRoom();
    bool hasRoom() const { return !room.empty(); }
    nlohmann::json roomBody() const;
    nlohmann::json hostStatus();
    void publish();
    Clock::time_point now() const { return timings.now ? timings.now() : Clock::now(); }

    RemoteSessionHost& host;
    const std::string desktopId;
    const std::string desktopName;
    const RequestFunction request;
    const bool useStun;
    const Timings timings;

    std::mutex lock;
    std::condition_variable wakeUp;
    std::deque<Command> commands;
    bool stopRequested = false;
    nlohmann::json publishedStatus;

    // The session as the worker sees it; touched by the worker alone.
    nlohmann::json room = nlohmann::json::object();
    nlohmann::json requests = nlohmann::json::array();
    std::string producerKey;
    std::string code;
    std::string selectedRequestId;
    std::string error;
    std::string state = "idle";
    bool connectedReported = false;
    bool answerApplied = false;
    Clock::time_point startedAt;
    Clock::time_point nextPollAt;

    std::thread worker; // last: starts once every other member exists
};

/** POSTs one signalling request to the configured service (RemoteSettings) and returns the
    reply's JSON. Throws std::runtime_error with the sentence for the user. */
nlohmann::json httpsPost(const std::string& path, const nlohmann::json& body);

/** The same against an explicit base URL, which must be "https://", name a host and end with "/".
    The certificate chain and host name are always verified; the whole request, connection
    included, is bounded by limit (5000 ms unless a test shortens it). */
nlohmann::json httpsPostTo(const std::string& baseUrl, const std::string& path, const nlohmann::json& body,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

/** A base URL that httpsPostTo accepts. */
bool isValidSignalingBaseUrl(const std::string& baseUrl);
