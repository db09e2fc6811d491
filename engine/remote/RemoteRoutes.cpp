// The Remote Session routes: the plug-in's Remote Session page drives the signalling
// coordinator through them, from this machine only and while a plug-in holds a lease.

#include "server/QuorvinServer.h"

#include "support/Json.h"
#include "remote/RemoteCodeCoordinator.h"

#include <httplib.h>

#include <stdexcept>

namespace
{
const char* const kLocalPluginRequired = R"({"ok":false,"error":"Active local plugin required"})";
const char* const kRemoteSessionFailed =
    R"({"ok":false,"error":"Invalid, expired or unavailable remote session. Generate a new code."})";
} // namespace

// Call this first in each handler and return when it is false, because the 403 reply has then
// already been written. A lease alone is not enough: the request must also come from this machine.
bool QuorvinServer::requireLocalPlugin(const httplib::Request& req, httplib::Response& res)
{
    const bool leased = hasLiveLease();
    if (leased && isLoopbackRequest(req))
        return true;
    res.status = 403;
    res.set_content(kLocalPluginRequired, "application/json");
    return false;
}

void QuorvinServer::handleRemoteStatus(const httplib::Request& req, httplib::Response& res)
{
    if (!requireLocalPlugin(req, res))
        return;
    // Without a coordinator the status is a plain idle document, whereas the operations below
    // fail.
    const nlohmann::json status =
        remoteCoordinator ? remoteCoordinator->status() : nlohmann::json { { "ok", true }, { "state", "idle" } };
    sendJson(res, 200, status, false);
}

// A 200 reply means the command was queued, not carried out; its outcome appears in later status
// requests. Malformed JSON, a missing member, a bad id and a full queue all give the same 400
// reply.
void QuorvinServer::handleRemoteOperation(const httplib::Request& req, httplib::Response& res)
{
    if (!requireLocalPlugin(req, res))
        return;
    try
    {
        if (!remoteCoordinator)
            throw std::runtime_error("No coordinator");
        // The operation is the first capture group of the route's pattern, and an absent group
        // becomes an unknown operation.
        const std::string operation = req.matches.size() > 1 ? req.matches[1].str() : std::string();
        nlohmann::json reply;
        if (operation == "create")
        {
            reply = remoteCoordinator->create();
        }
        else if (operation == "decision")
        {
            const auto body = nlohmann::json::parse(req.body);
            const auto requestId = body.at("requestId").get<std::string>();
            // Must be a JSON boolean; 1 or "true" throws, so no approval arises from a loose
            // conversion.
            const auto approved = body.at("approved").get<bool>();
            reply = remoteCoordinator->decision(requestId, approved);
        }
        else if (operation == "end")
        {
            reply = remoteCoordinator->end();
        }
        else
        {
            throw std::runtime_error("Unknown operation");
        }
        sendJson(res, 200, reply, false);
    }
    catch (const std::exception&)
    {
        res.status = 400;
        res.set_content(kRemoteSessionFailed, "application/json");
    }
}
