// The HTTP API in registration order. The request guard matches against the same
// table, so a route exists exactly when it has a handler here.

#include "server/QuorvinServer.h"

// Gives the one table of method, path pattern and handler. Paths are patterns:
// "/api/v1/remote/(create|decision|end)" covers three operations in one entry, and "(.*)" captures
// what follows "/api/v1/daw/insert/", so "/api/v1/daw/insert/abc" yields "abc". The take upload
// has null in the third field and its handler in the fourth, so code that walks the table must
// check which of the two is set before calling it.
const std::vector<QuorvinServer::Route>& QuorvinServer::routeTable()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference. Initialisation of a static local is thread-safe in C++, and the table is const
    // afterwards.
    static const std::vector<Route> routes = {
        { "GET", "/api/v1/remote/status", &QuorvinServer::handleRemoteStatus },
        { "POST", "/api/v1/remote/(create|decision|end)", &QuorvinServer::handleRemoteOperation },
        { "GET", "/api/v1/status", &QuorvinServer::handleStatus },
        { "POST", "/api/v1/engine-clients/register", &QuorvinServer::handleEngineClient },
        { "POST", "/api/v1/engine-clients/heartbeat", &QuorvinServer::handleEngineClient },
        { "POST", "/api/v1/engine-clients/unregister", &QuorvinServer::handleEngineClient },
        { "GET", "/api/v2/pairing/info", &QuorvinServer::handlePairingInfo },
        { "POST", "/api/v2/pairing/requests", &QuorvinServer::handlePairingRequest },
        { "POST", "/api/v2/pairing/requests/status", &QuorvinServer::handlePairingStatus },
        { "GET", "/api/v2/pairing/requests/pending", &QuorvinServer::handlePairingPending },
        { "POST", "/api/v2/pairing/requests/decision", &QuorvinServer::handlePairingDecision },
        { "POST", "/api/v1/session/validate", &QuorvinServer::handleSessionValidate },
        { "GET", "/api/v1/pairing-payload", &QuorvinServer::handlePairingPayload },
        { "GET", "/api/v1/live/status", &QuorvinServer::handleLiveStatus },
        { "POST", "/api/v1/live/ping", &QuorvinServer::handleLivePing },
        { "POST", "/api/v1/live/heartbeat", &QuorvinServer::handleLiveHeartbeat },
        { "POST", "/api/v1/live/start-session", &QuorvinServer::handleLiveStartSession },
        { "POST", "/api/v1/live/stop-session", &QuorvinServer::handleLiveStopSession },
        { "POST", "/api/v1/pair/confirm", &QuorvinServer::handlePairConfirm },
        { "POST", "/api/v1/takes", nullptr, &QuorvinServer::handleTakeUpload },
        { "POST", "/api/v1/daw/insert", &QuorvinServer::handleDawInsert },
        { "GET", "/api/v1/daw/insert/(.*)", &QuorvinServer::handleDawInsertStatus },
    };
    return routes;
}
