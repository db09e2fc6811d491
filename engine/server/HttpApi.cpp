// The HTTP thread, the request guard and the helpers every route shares.

#include "server/QuorvinServer.h"

#include "server/ContentCoding.h"
#include "server/EngineClientRules.h"
#include "server/HttpConnection.h"
#include "support/Json.h"
#include "LiveMicIPC.h"
#include "support/NetAddress.h"
#include "remote/RemoteCodeCoordinator.h"
#include "remote/RemoteSessionHost.h"
#include "support/Sha256.h"
#include "takes/TakeLeftovers.h"
#include "support/TestTimings.h"

#include <httplib.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace
{
constexpr size_t kPayloadLimit = 1073807360;        // 1 GiB + 64 KiB, the take upload's ceiling
constexpr unsigned long long kControlLimit = 65536; // largest announced control body
constexpr int kListenBacklog = 128;
const char* const kTakesPath = "/api/v1/takes";

struct CompiledRoute
{
    const QuorvinServer::Route* route;
    std::regex pattern;
};

const std::vector<CompiledRoute>& compiledRoutes()
{
    static const std::vector<CompiledRoute> compiled = [] {
        std::vector<CompiledRoute> out;
        for (const auto& route : QuorvinServer::routeTable())
            if (route.handler != nullptr || route.streamingHandler != nullptr)
                out.push_back({ &route, std::regex(route.path) });
        return out;
    }();
    return compiled;
}

/** The registered route a request reaches, as the HTTP library would pick it; null for none. */
const QuorvinServer::Route* matchRoute(const httplib::Request& req)
{
    const std::string method = req.method == "HEAD" ? std::string("GET") : req.method;
    for (const auto& entry : compiledRoutes())
        if (method == entry.route->method && std::regex_match(req.path, entry.pattern))
            return entry.route;
    return nullptr;
}

void sendPlain(httplib::Response& res, int status, const char* text)
{
    res.status = status;
    res.set_content(text, "text/plain");
}

/** A body announced larger than a control request may be, or one that cannot be measured. */
bool controlBodyTooLarge(const httplib::Request& req)
{
    // Header names compare without regard to case in the library's header map.
    if (req.has_header("Transfer-Encoding"))
        return true;

    const std::string value = req.get_header_value("Content-Length");
    if (value.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
    if (end == value.c_str() || errno == ERANGE)
        return true;
    return length > kControlLimit;
}
} // namespace

web_guard::EngineNames QuorvinServer::engineNames()
{
    web_guard::EngineNames names;
    names.hostName = localHostName();
    std::lock_guard<std::mutex> lock(advertisedNameMutex);
    names.advertisedName = advertisedHostName;
    return names;
}

bool QuorvinServer::isLoopbackRequest(const httplib::Request& req)
{
    return req.remote_addr == "::1" || req.remote_addr == "127.0.0.1" || req.remote_addr == "::ffff:127.0.0.1";
}

void QuorvinServer::sendJson(httplib::Response& res, int status, const nlohmann::json& body, bool indented)
{
    res.status = status;
    res.set_content(indented ? qvjson::indented(body) : qvjson::compact(body), "application/json");
}

void QuorvinServer::sendJsonError(httplib::Response& res, int status, const std::string& text)
{
    sendJson(res, status, nlohmann::json { { "error", text }, { "ok", false } }, false);
}

bool QuorvinServer::hasLiveLease()
{
    std::lock_guard<std::mutex> lock(clientsMutex);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [clientId, lastSeen] : engineClients)
        if (now - lastSeen <= engineclients::leaseTtl())
            return true;
    return false;
}

bool QuorvinServer::requirePairedClient(const httplib::Request& req, httplib::Response& res, bool needLease)
{
    // The desktop id is compared first; the token, a secret, in constant time.
    if (req.get_header_value("X-Quorvin-Desktop-Id") != identity.desktopId
        || !constantTimeEquals(req.get_header_value("X-Quorvin-Pairing-Token"), identity.pairingToken))
    {
        sendJsonError(res, 401, "Invalid or expired pairing token");
        return false;
    }
    if (needLease && !hasLiveLease())
    {
        sendJsonError(res, 409, "Load Quorvin in your DAW");
        return false;
    }
    return true;
}

bool QuorvinServer::requestGuard(const httplib::Request& req, httplib::Response& res)
{
    if (!isLoopbackRequest(req) && !isPrivateOrLinkLocalIPv4(req.remote_addr))
    {
        sendPlain(res, 403, "Private LAN access only");
        return false;
    }

    if (req.path != kTakesPath && controlBodyTooLarge(req))
    {
        sendPlain(res, 413, "Control request too large");
        return false;
    }

    if (req.path == kTakesPath || req.path == "/api/v1/live/heartbeat" || req.path == "/api/v1/live/start-session")
        return requirePairedClient(req, res, true);
    if (req.path == "/api/v1/live/stop-session" && !isLoopbackRequest(req))
        return requirePairedClient(req, res, false);
    return true;
}

void QuorvinServer::stopHttpThread()
{
    // The HTTP thread may be between its bind and its accept loop, where the library
    // ignores a stop request; repeat the request until the thread has finished.
    while (true)
    {
        {
            std::lock_guard<std::mutex> lock(httpServerMutex);
            httpStopRequested = true;
            if (httpServer)
                httpServer->stop();
        }
        if (httpThreadDone.load())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (httpThread.joinable())
        httpThread.join();
}

void QuorvinServer::httpThreadFunc()
{
    auto server = std::make_unique<QuorvinHttpServer>();
    httplib::Server* svr = server.get();
    {
        std::lock_guard<std::mutex> lock(httpServerMutex);
        httpServer = std::move(server);
    }

    remoteCoordinator.reset();
    auto host = std::make_unique<RemoteSessionHost>(
        liveMic, recordingsPath,
        [this](const nlohmann::json& metadata, const std::string& audioPath) {
            return finalizeRemoteTake(metadata, audioPath);
        },
        LiveMicIPC::file().getParentDirectory());
    std::swap(remoteHost, host);
    host.reset();
    RemoteCodeTimings remoteTimings;
    remoteTimings.pollInterval = testtimings::get("remotePollInterval", remoteTimings.pollInterval);
    remoteCoordinator = std::make_unique<RemoteCodeCoordinator>(*remoteHost, identity.desktopId,
                                                                identity.desktopName,
                                                                RemoteCodeCoordinator::RequestFunction {}, true,
                                                                std::move(remoteTimings));

    svr->set_payload_max_length(kPayloadLimit);
    svr->set_read_timeout(10, 0);
    svr->set_write_timeout(10, 0);

    svr->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Before anything else, a page's request (another Host, an Origin, a browser's
        // cross-site mark) is refused on every path, its body never read.
        web_guard::RequestMarks marks;
        if (req.has_header("Host"))
            marks.host = req.get_header_value("Host");
        marks.hasOrigin = req.has_header("Origin");
        if (req.has_header("Sec-Fetch-Site"))
            marks.secFetchSite = req.get_header_value("Sec-Fetch-Site");
        if (const auto verdict = web_guard::judge(marks, engineNames()); verdict != web_guard::Verdict::allowed)
        {
            sendPlain(res, 403,
                      verdict == web_guard::Verdict::foreignHost ? web_guard::kForeignHostText : web_guard::kWebPageText);
            closeConnectionAfterReply(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Nor is a compressed body read anywhere: the library would inflate it without bound
        // before any route could judge its size.
        std::vector<std::string> codings;
        for (size_t i = 0, n = req.get_header_value_count("Content-Encoding"); i < n; ++i)
            codings.push_back(req.get_header_value("Content-Encoding", i));
        if (!content_coding::leavesBodyAsSent(codings))
        {
            sendPlain(res, 415, content_coding::kRefusalText);
            closeConnectionAfterReply(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (matchRoute(req) == nullptr)
        {
            // Answer unknown paths before their body is read: a peer must not make the
            // engine read up to the upload limit only to be told 404.
            res.status = 404;
            closeConnectionAfterReply(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!requestGuard(req, res))
        {
            if (!req.body.empty() || req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
                closeConnectionAfterReply(res); // the unread body must not be taken for a request
            return httplib::Server::HandlerResponse::Handled;
        }
        // A take's body keeps a minimum rate; a control body must arrive within a deadline.
        if (req.path == kTakesPath)
            paceBodyAsUpload();
        return httplib::Server::HandlerResponse::Unhandled;
    });

    for (const auto& route : routeTable())
    {
        const std::string method = route.method;
        if (route.streamingHandler != nullptr && method == "POST")
        {
            const auto handler = route.streamingHandler;
            svr->Post(route.path, [this, handler](const httplib::Request& req, httplib::Response& res,
                                                  const httplib::ContentReader& reader) {
                (this->*handler)(req, res, reader);
            });
        }
        else if (route.handler != nullptr)
        {
            const auto handler = route.handler;
            auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
                (this->*handler)(req, res);
            };
            if (method == "GET")
                svr->Get(route.path, wrapped);
            else
                svr->Post(route.path, wrapped);
        }
    }

    // The socket is remembered to widen its backlog.
    int listenSocket = -1;
    svr->set_socket_options([&listenSocket](socket_t sock) {
        listeningSocketOptions(sock);
        listenSocket = sock;
    });

    if (!svr->bind_to_port("0.0.0.0", httpPort))
    {
        {
            std::lock_guard<std::mutex> lock(startMutex);
            httpFailed = true;
        }
        startCondition.notify_all();
        std::lock_guard<std::mutex> lock(httpServerMutex);
        httpServer.reset();
        return;
    }

    // The library listens with a backlog of 5. A short burst of connections (the reachability
    // probes of one candidate listing, several phones at once) would overflow it, and a
    // dropped handshake stalls its client for a second or more.
    if (listenSocket >= 0)
        ::listen(listenSocket, kListenBacklog);

    liveMic.initializeTransport();
    {
        std::lock_guard<std::mutex> lock(startMutex);
        httpReady = true;
    }
    startCondition.notify_all();

    log("[Live Mic] Registered routes: GET /api/v1/live/status, POST /api/v1/live/ping, POST "
        "/api/v1/live/start-session, POST /api/v1/live/stop-session");
    log("HTTP receiver listening on 0.0.0.0:" + std::to_string(httpPort));
    log("Status: Listening on all interfaces (0.0.0.0)");
    logNetworkCandidates();

    // Port 8080 is ours, so no other engine serves the folder; no upload has been accepted yet.
    const LeftoverSweep sweep = removeTakeLeftovers(recordingsPath, startedAt);
    if (sweep.files > 0)
        log("Removed " + std::to_string(sweep.files) + " upload temporaries (" + std::to_string(sweep.bytes)
            + " bytes) left by an earlier run.");

    bool stopRequested = false;
    {
        std::lock_guard<std::mutex> lock(httpServerMutex);
        stopRequested = httpStopRequested;
    }
    if (!stopRequested)
        svr->listen_after_bind();
    static_cast<QuorvinHttpServer*>(svr)->closeConnections();

    httpReady = false;
    std::lock_guard<std::mutex> lock(httpServerMutex);
    httpServer.reset();
}
