#pragma once

#include "pairing/DesktopIdentity.h"
#include "livemic/LiveMicReceiver.h"
#include "pairing/NetworkCandidates.h"
#include "pairing/PairingTypes.h"
#include "server/WebGuard.h"
#include "takes/TakeTypes.h"

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib
{
class Server;
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

class RemoteSessionHost;
class RemoteCodeCoordinator;
class DnsServiceRegistration;

/** The engine's one service object: identity, HTTP API, discovery, leases, pairing,
    takes and the Live Mic and Remote Session services behind them. */
class QuorvinServer
{
public:
    explicit QuorvinServer(juce::File ringFile);
    ~QuorvinServer();

    QuorvinServer(const QuorvinServer&) = delete;
    QuorvinServer& operator=(const QuorvinServer&) = delete;

    /** Starts HTTP, the lifecycle thread and discovery. False when port 8080 could not be bound. */
    bool start();
    /** Stops everything start() started; safe to call more than once. */
    void stop();

    /** Writes one log line (without its newline). */
    void log(const std::string& line);

    // Identity file.
    std::string getConfigPath();
    void initIdentity();
    void saveIdentity();

    const DesktopIdentity& getIdentity() const { return identity; }
    const std::string& getRecordingsPath() const { return recordingsPath; }
    bool isRunning() const { return running.load(); }

    // Set by the application before start(), never changed afterwards.
    std::function<void(const std::string&)> logCallback;
    std::function<void(const RecentTake&)> takeCallback;
    std::function<void()> shutdownCallback;
    bool bluetoothEnabled = true;

    /** The pairing QR payload as compact JSON. */
    std::string getQrPayloadJson();
    /** Every non-loopback IPv4 address of the machine, each probed on the HTTP port. */
    std::vector<NetworkCandidate> getLocalIPCandidates();
    /** The usable candidates, best link first. */
    std::vector<NetworkCandidate> getAdvertisedIPCandidates();
    int getHttpPort() const { return httpPort; }

    // ---- HTTP frame -------------------------------------------------------------
    using Handler = void (QuorvinServer::*)(const httplib::Request&, httplib::Response&);
    using StreamingHandler = void (QuorvinServer::*)(const httplib::Request&, httplib::Response&,
                                                      const httplib::ContentReader&);

    /** One entry of the HTTP API. The same table drives registration and the request guard;
        an entry without a handler is neither registered nor matched. */
    struct Route
    {
        const char* method; // "GET" or "POST"
        const char* path;   // matched as a regular expression against the whole path
        Handler handler = nullptr;
        StreamingHandler streamingHandler = nullptr;
    };
    static const std::vector<Route>& routeTable();

    static bool isLoopbackRequest(const httplib::Request& req);
    static void sendJsonError(httplib::Response& res, int status, const std::string& text);
    /** Writes a JSON reply, compact or with 4-space indentation. */
    static void sendJson(httplib::Response& res, int status, const nlohmann::json& body, bool indented);

    /** The names the engine answers to in a request's Host besides addresses and "localhost":
        the system's host name and the name DNS-SD advertises, read at the time of the call. */
    web_guard::EngineNames engineNames();

    /** The request guard: true when the request may go on to its handler. */
    bool requestGuard(const httplib::Request& req, httplib::Response& res);
    bool requirePairedClient(const httplib::Request& req, httplib::Response& res, bool needLease);
    /** A lease renewed at most 8 s ago exists. */
    bool hasLiveLease();
    /** Entries of the lease table, live or not yet expired by the lifecycle thread. */
    size_t engineClientCount();

    /** The steady clock the pairing rules read. Set before start() when at all. */
    std::function<std::chrono::steady_clock::time_point()> pairingClock = [] {
        return std::chrono::steady_clock::now();
    };

    /** A loopback peer while a plug-in holds a live lease; otherwise answers 403 itself. */
    bool requireLocalPlugin(const httplib::Request& req, httplib::Response& res);

    // Route handlers.
    void handleEngineClient(const httplib::Request& req, httplib::Response& res);
    void handleRemoteStatus(const httplib::Request& req, httplib::Response& res);
    void handleRemoteOperation(const httplib::Request& req, httplib::Response& res);
    void handleTakeUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

    // Live Mic routes.
    void handleLiveStatus(const httplib::Request& req, httplib::Response& res);
    void handleLivePing(const httplib::Request& req, httplib::Response& res);
    void handleLiveHeartbeat(const httplib::Request& req, httplib::Response& res);
    void handleLiveStartSession(const httplib::Request& req, httplib::Response& res);
    void handleLiveStopSession(const httplib::Request& req, httplib::Response& res);

    // Status, session validation, retired DAW insertion, QR payload.
    void handleStatus(const httplib::Request& req, httplib::Response& res);
    void handleSessionValidate(const httplib::Request& req, httplib::Response& res);
    void handleDawInsert(const httplib::Request& req, httplib::Response& res);
    void handleDawInsertStatus(const httplib::Request& req, httplib::Response& res);
    void handlePairingPayload(const httplib::Request& req, httplib::Response& res);

    // Pairing: the approval flow and the one-step confirmation.
    void handlePairingInfo(const httplib::Request& req, httplib::Response& res);
    void handlePairingRequest(const httplib::Request& req, httplib::Response& res);
    void handlePairingStatus(const httplib::Request& req, httplib::Response& res);
    void handlePairingPending(const httplib::Request& req, httplib::Response& res);
    void handlePairingDecision(const httplib::Request& req, httplib::Response& res);
    void handlePairConfirm(const httplib::Request& req, httplib::Response& res);

private:
    void httpThreadFunc();
    void stopHttpThread();
    void lifecycleThreadFunc();
    bool startDiscoveryServices();
    void discoveryThreadFunc();
    void answerDiscoveryDatagram();
    void logNetworkCandidates();
    void liveMicLogHook(const std::string& line);
    /** Drops expired requests and old attempt times; pairingMutex held. */
    void prunePairingRequestsLocked(std::chrono::steady_clock::time_point now);
    nlohmann::json finalizeRemoteTake(const nlohmann::json& metadata, const std::string& audioPath);

    DesktopIdentity identity;
    std::string recordingsPath;
    // Upload temporaries last written before this are an earlier run's.
    const std::filesystem::file_time_type startedAt = std::filesystem::file_time_type::clock::now();
    const int httpPort = 8080;
    std::atomic<bool> running { false };
    std::atomic<bool> httpReady { false };
    std::atomic<bool> httpFailed { false };

public:
    std::atomic<int> activeTransfers { 0 };

private:
    // Created and released by the HTTP thread; httpServerMutex guards the pointer together
    // with stop requests from start() and stop().
    std::unique_ptr<httplib::Server> httpServer;
    std::mutex httpServerMutex;
    bool httpStopRequested = false;
    std::atomic<bool> httpThreadDone { true };

    std::thread httpThread;
    std::thread lifecycleThread;
    std::thread discoveryThread;

    std::mutex startMutex;
    std::condition_variable startCondition;

    std::mutex clientsMutex;
    std::condition_variable lifecycleCondition;
    std::map<std::string, std::chrono::steady_clock::time_point> engineClients;

    std::mutex pairingMutex;
    std::map<std::string, PendingPairingRequest> pendingPairingRequests;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> pairingAttempts;

    std::atomic<bool> discoveryRunning { false };
    int discoverySocket = -1;
    std::unique_ptr<DnsServiceRegistration> dnsServiceRef; // DNS-SD registration; null when none
    /** Copies the registration's advertised host name for the HTTP workers; on the thread
        that owns the registration. */
    void publishAdvertisedHostName();
    std::mutex advertisedNameMutex;
    std::string advertisedHostName; // guarded by advertisedNameMutex; empty without a registration

    LiveMicReceiver liveMic;
    std::unique_ptr<RemoteSessionHost> remoteHost;
    std::unique_ptr<RemoteCodeCoordinator> remoteCoordinator;
};
