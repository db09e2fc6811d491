// The HTTP API in registration order. The request guard matches against the same
// table, so a route exists exactly when it has a handler here.

#include "QuorvinServer.h"

// The table is built on the first call, once even if several threads make that call together, and
// the returned reference holds for the rest of the program.
const std::vector<QuorvinServer::Route>& QuorvinServer::routeTable()
{
    // Paths are patterns: the row with (create|decision|end) covers three paths with one handler,
    // and (.*) takes whatever follows the slash. The three engine-clients rows share a handler
    // too, which must tell them apart itself. Fields left out of a row take their defaults; the
    // takes row passes nullptr for the third field to reach the fourth.
    static const std::vector<Route> routes = {
        { "GET", "/api/v1/remote/status", &QuorvinServer::handleRemoteStatus },
        { "POST", "/api/v1/remote/(create|decision|end)", &QuorvinServer::handleRemoteOperation },
        { "GET", "/api/v1/status" },
        { "POST", "/api/v1/engine-clients/register", &QuorvinServer::handleEngineClient },
        { "POST", "/api/v1/engine-clients/heartbeat", &QuorvinServer::handleEngineClient },
        { "POST", "/api/v1/engine-clients/unregister", &QuorvinServer::handleEngineClient },
        { "GET", "/api/v2/pairing/info" },
        { "POST", "/api/v2/pairing/requests" },
        { "POST", "/api/v2/pairing/requests/status" },
        { "GET", "/api/v2/pairing/requests/pending" },
        { "POST", "/api/v2/pairing/requests/decision" },
        { "POST", "/api/v1/session/validate" },
        { "GET", "/api/v1/pairing-payload" },
        { "GET", "/api/v1/live/status" },
        { "POST", "/api/v1/live/ping" },
        { "POST", "/api/v1/live/heartbeat" },
        { "POST", "/api/v1/live/start-session" },
        { "POST", "/api/v1/live/stop-session" },
        { "POST", "/api/v1/pair/confirm" },
        { "POST", "/api/v1/takes", nullptr, &QuorvinServer::handleTakeUpload },
        { "POST", "/api/v1/daw/insert" },
        { "GET", "/api/v1/daw/insert/(.*)" },
    };
    return routes;
}
