// The status route, session validation and the retired DAW-insertion routes.

#include "server/QuorvinServer.h"

#include "support/Sha256.h"

#include <httplib.h>

// Assembles the reply anew on each call, so the client count and the network candidates are those
// of the moment. The pairing token is not among the fields; pairingTokenRequired just tells a
// client that it needs one. The port is given twice, as port and serverPort, both from httpPort.
void QuorvinServer::handleStatus(const httplib::Request&, httplib::Response& res)
{
    const nlohmann::json body = {
        { "app", "Quorvin" },
        { "bindAddress", "0.0.0.0" },
        { "desktopId", identity.desktopId },
        { "desktopName", identity.desktopName },
        { "discoveryService", "_quorvin._tcp" },
        { "discoveryUdpPort", 8081 },
        { "engineClientCount", engineClientCount() },
        { "engineVersion", "1.2.0" },
        { "liveMicApiVersion", 1 },
        { "liveMicSupported", true },
        { "nearbyDiscovery", true },
        { "networkCandidates", networkCandidatesJson(getAdvertisedIPCandidates()) },
        { "pairingAvailable", true },
        { "pairingProtocolVersion", 2 },
        { "pairingTokenRequired", true },
        { "pluginManaged", true },
        { "port", httpPort },
        { "recordingsPath", recordingsPath },
        { "serverPort", httpPort },
        { "version", "1.2.0" },
    };
    sendJson(res, 200, body, true);
}

// Checks the credentials first and the plug-in second, so a caller without the right token gets
// 401 and learns nothing about whether a plug-in is loaded.
void QuorvinServer::handleSessionValidate(const httplib::Request& req, httplib::Response& res)
{
    // Both comparisons run before either result is tested, and one message serves both failures,
    // so the reply does not tell which value was wrong.
    const bool desktopMatches = constantTimeEquals(req.get_header_value("X-Quorvin-Desktop-Id"), identity.desktopId);
    const bool tokenMatches = constantTimeEquals(req.get_header_value("X-Quorvin-Pairing-Token"), identity.pairingToken);
    if (!desktopMatches || !tokenMatches)
    {
        sendJsonError(res, 401, "Invalid or expired pairing token");
        return;
    }

    // Any entry counts here, also one that the lifecycle thread is about to expire.
    if (engineClientCount() == 0)
    {
        // A 409 means the credentials matched but the lease table is empty. Unlike after a 401,
        // the client can keep its pairing and ask again once a plug-in is loaded.
        sendJson(res, 409, { { "error", "Load Quorvin in your DAW" }, { "ok", false }, { "pluginActive", false } },
                 false);
        return;
    }

    const nlohmann::json body = {
        { "desktopId", identity.desktopId },
        { "desktopName", identity.desktopName },
        { "networkCandidates", networkCandidatesJson(getAdvertisedIPCandidates()) },
        { "ok", true },
        { "pluginActive", true },
        { "port", httpPort },
    };
    sendJson(res, 200, body, true);
}

// Answers 410 whatever the request holds and changes no state; the notes field names the manual
// way that remains.
void QuorvinServer::handleDawInsert(const httplib::Request&, httplib::Response& res)
{
    const nlohmann::json body = {
        { "error", "Automatic DAW insertion is not supported" },
        { "fallbackAvailable", true },
        { "notes", "Drag the take from the Quorvin plugin into the DAW timeline." },
        { "ok", false },
        { "status", "retired" },
    };
    sendJson(res, 410, body, true);
}

void QuorvinServer::handleDawInsertStatus(const httplib::Request&, httplib::Response& res)
{
    const nlohmann::json body = {
        { "error", "Automatic DAW insertion is not supported" },
        { "ok", false },
        { "status", "retired" },
    };
    sendJson(res, 410, body, true);
}
