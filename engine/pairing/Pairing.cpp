// Pairing a phone: the approval flow (the phone files a request with a secret of its own,
// the desktop user decides in the plug-in, the phone polls for the token) and the older
// one-step confirmation for a phone that already holds the token.

#include "server/QuorvinServer.h"

#include "support/LogText.h"
#include "support/NetAddress.h"
#include "support/Sha256.h"

#include <httplib.h>

#include <algorithm>

namespace
{
using Clock = std::chrono::steady_clock;

// Counted from the moment the request is filed; polling or resending does not extend it.
constexpr auto kPendingLifetime = std::chrono::seconds(120);
// After a decision the entry stays for 30 seconds so that the phone's next poll can still collect
// the token or the refusal.
constexpr auto kDecidedLifetime = std::chrono::seconds(30);
constexpr auto kRateWindow = std::chrono::seconds(60);
// This limit applies to one source address, while kMaxPending counts undecided requests from all
// addresses together.
constexpr size_t kMaxRequestsPerWindow = 5;
constexpr size_t kMaxPending = 10;
constexpr size_t kMaxRequestIdBytes = 128;
constexpr size_t kSecretBytes = 64;
constexpr size_t kMaxDeviceIdBytes = 256;
constexpr size_t kMaxDeviceNameBytes = 128;

/** Thrown for a body that is not a JSON object with members of the expected types. */
struct BadBody
{
};

// Parsing runs with exceptions off, so malformed text yields a discarded value. That value is not
// an object either, so broken JSON and a valid array or number both end in BadBody.
nlohmann::json parseObject(const std::string& body)
{
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object())
        throw BadBody {};
    return doc;
}

// A missing key gives the fallback, but a key that is present with another type, null included,
// throws BadBody.
std::string readText(const nlohmann::json& object, const char* key, const char* fallback)
{
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (!it->is_string())
        throw BadBody {};
    return it->get<std::string>();
}

// Strict like readText: 1 or "true" is not taken for a boolean but throws BadBody.
bool readFlag(const nlohmann::json& object, const char* key, bool fallback)
{
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    if (!it->is_boolean())
        throw BadBody {};
    return it->get<bool>();
}

// Both letter cases pass, but the hash is later taken over the text as sent, so a phone must
// repeat its secret in the same case.
bool isHexSecret(const std::string& secret)
{
    return secret.size() == kSecretBytes && std::all_of(secret.begin(), secret.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Whole seconds, rounded down: 1.9 seconds left reads as 1. A decided request can outlive its
// expiresAt, and the clamp then reports 0 instead of a negative number.
long long expiresInSeconds(const PendingPairingRequest& request, Clock::time_point now)
{
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(request.expiresAt - now).count();
    return std::max<long long>(left, 0);
}

nlohmann::json stateReply(const PendingPairingRequest& request, Clock::time_point now)
{
    return { { "expiresInSeconds", expiresInSeconds(request, now) },
             { "ok", true },
             { "requestId", request.requestId },
             { "state", request.state } };
}
} // namespace

// The caller must hold pairingMutex. An undecided request goes at expiresAt, a decided one 30
// seconds after its decision whatever expiresAt says: approved at second 119, it stays until
// second 149.
void QuorvinServer::prunePairingRequestsLocked(std::chrono::steady_clock::time_point now)
{
    std::erase_if(pendingPairingRequests, [now](const auto& entry) {
        const PendingPairingRequest& request = entry.second;
        if (request.state == "pending")
            return request.expiresAt <= now;
        return request.decidedAt != Clock::time_point {} && now - request.decidedAt >= kDecidedLifetime;
    });
    // Attempt times are appended in order, so the oldest is at the front. Addresses left without
    // times are erased, which keeps the map from growing with each address that ever called.
    for (auto it = pairingAttempts.begin(); it != pairingAttempts.end();)
    {
        auto& times = it->second;
        while (!times.empty() && now - times.front() >= kRateWindow)
            times.pop_front();
        it = times.empty() ? pairingAttempts.erase(it) : std::next(it);
    }
}

void QuorvinServer::handlePairingInfo(const httplib::Request&, httplib::Response& res)
{
    const nlohmann::json body = {
        { "app", "Quorvin" },
        { "approvalRequired", true },
        { "desktopId", identity.desktopId },
        { "desktopName", identity.desktopName },
        { "networkCandidates", networkCandidatesJson(getAdvertisedIPCandidates()) },
        { "ok", true },
        { "pluginManaged", true },
        { "port", httpPort },
        { "protocolVersion", 2 },
    };
    sendJson(res, 200, body, true);
}

// Checks the fields before taking the lock, then answers a resend of a known request, and only
// then applies the limits and stores a new one. That order lets a phone repeat a lost request
// without using up its attempts.
void QuorvinServer::handlePairingRequest(const httplib::Request& req, httplib::Response& res)
{
    nlohmann::json body;
    std::string requestId, secret, androidDeviceId, deviceName;
    try
    {
        body = parseObject(req.body);
        requestId = readText(body, "requestId", "");
        secret = readText(body, "requestSecret", "");
        androidDeviceId = readText(body, "androidDeviceId", "");
        deviceName = readText(body, "deviceName", "Android phone");
    }
    catch (const BadBody&)
    {
        sendJsonError(res, 400, "Invalid pairing request");
        return;
    }
    // The limits count bytes, not characters. An empty deviceName passes; the default "Android
    // phone" applies only when the key is missing.
    if (requestId.empty() || requestId.size() > kMaxRequestIdBytes || !isHexSecret(secret) || androidDeviceId.empty()
        || androidDeviceId.size() > kMaxDeviceIdBytes || deviceName.size() > kMaxDeviceNameBytes)
    {
        sendJsonError(res, 400, "Invalid pairing request");
        return;
    }

    // The entry keeps just this hash, not the secret. Hashing here also keeps that work outside
    // the lock.
    const std::string secretHash = sha256Hex(secret);
    const std::string sourceAddress = normalizedRemoteAddress(req.remote_addr);

    std::lock_guard<std::mutex> lock(pairingMutex);
    const auto now = pairingClock();
    // Pruning comes before the lookup and the count, so an expired request neither blocks its ID
    // nor takes up one of the pending places.
    prunePairingRequestsLocked(now);

    // With the right secret a resend gets the current state, 202 while undecided and 200
    // afterwards, and its other fields are ignored. The token is not in this reply; the phone gets
    // it from handlePairingStatus.
    if (const auto existing = pendingPairingRequests.find(requestId); existing != pendingPairingRequests.end())
    {
        const PendingPairingRequest& request = existing->second;
        if (!constantTimeEquals(request.secretHash, secretHash))
        {
            sendJsonError(res, 409, "Pairing request ID is already in use");
            return;
        }
        sendJson(res, request.state == "pending" ? 202 : 200, stateReply(request, now), false);
        return;
    }

    auto& attempts = pairingAttempts[sourceAddress];
    while (!attempts.empty() && now - attempts.front() >= kRateWindow)
        attempts.pop_front();
    // Decided entries linger in the map until they are pruned, so its size would overstate the
    // number still waiting.
    const auto pending = std::count_if(pendingPairingRequests.begin(), pendingPairingRequests.end(),
                                       [](const auto& entry) { return entry.second.state == "pending"; });
    // Tested before the attempt is recorded: five within 60 seconds pass and the sixth is refused.
    // A refused attempt is not recorded, so retrying does not lengthen the wait.
    if (attempts.size() >= kMaxRequestsPerWindow || static_cast<size_t>(pending) >= kMaxPending)
    {
        sendJsonError(res, 429, "Too many pairing requests. Try again shortly.");
        return;
    }
    attempts.push_back(now);

    PendingPairingRequest request;
    try
    {
        request.appVersion = readText(body, "appVersion", "unknown");
        request.connectionMethod = readText(body, "connectionMethod", "unknown");
    }
    catch (const BadBody&)
    {
        sendJsonError(res, 400, "Invalid pairing request"); // the attempt stays counted
        return;
    }
    request.requestId = requestId;
    request.secretHash = secretHash;
    request.androidDeviceId = androidDeviceId;
    request.deviceName = deviceName;
    request.sourceAddress = sourceAddress;
    request.state = "pending";
    request.createdAt = now;
    request.expiresAt = now + kPendingLifetime;
    // The lookup above failed under the same lock, so this inserts. The local request is moved
    // from here on, which is why the reply and the log line read the stored entry.
    const auto& stored = pendingPairingRequests.emplace(requestId, std::move(request)).first->second;

    sendJson(res, 202, stateReply(stored, now), false);
    log("[Pairing] Approval requested by " + logSafe(stored.deviceName) + " at " + logSafe(sourceAddress) + ".");
}

// The phone polls here with its ID and secret: 410 for no such entry, 401 for a wrong secret, 202
// while undecided, 403 when rejected and 200 with the token when approved. The secret's format is
// not checked, since a malformed one simply fails the hash comparison.
void QuorvinServer::handlePairingStatus(const httplib::Request& req, httplib::Response& res)
{
    std::string requestId, secret;
    try
    {
        const auto body = parseObject(req.body);
        requestId = readText(body, "requestId", "");
        secret = readText(body, "requestSecret", "");
    }
    catch (const BadBody&)
    {
        sendJsonError(res, 400, "Invalid pairing status request");
        return;
    }
    const std::string secretHash = sha256Hex(secret);

    std::lock_guard<std::mutex> lock(pairingMutex);
    const auto now = pairingClock();
    prunePairingRequestsLocked(now);

    const auto found = pendingPairingRequests.find(requestId);
    // An ID that was never filed looks the same as one already pruned, so both are reported as
    // expired.
    if (found == pendingPairingRequests.end())
    {
        sendJson(res, 410, { { "error", "Pairing request expired" }, { "ok", false }, { "state", "expired" } }, false);
        return;
    }
    const PendingPairingRequest& request = found->second;
    if (!constantTimeEquals(request.secretHash, secretHash))
    {
        sendJsonError(res, 401, "Invalid pairing request secret");
        return;
    }
    if (request.state == "pending")
    {
        sendJson(res, 202, stateReply(request, now), false);
        return;
    }
    if (request.state == "rejected")
    {
        sendJson(res, 403,
                 { { "error", "Connection request rejected in the plugin" }, { "ok", false }, { "state", "rejected" } },
                 false);
        return;
    }

    // Reached for an approved request. The entry is left in place, so a phone that lost this reply
    // can poll again until pruning removes it. pairingMutex is held and is not recursive, so
    // nothing called from here may lock it.
    const nlohmann::json body = {
        { "app", "Quorvin" },
        { "candidates", networkCandidatesJson(getAdvertisedIPCandidates()) },
        { "desktopId", identity.desktopId },
        { "desktopName", identity.desktopName },
        { "ok", true },
        { "pairingToken", identity.pairingToken },
        { "port", httpPort },
        { "protocolVersion", 1 },
        { "state", "approved" },
        { "type", "desktop_pairing" },
    };
    sendJson(res, 200, body, true);
}

// Lists the undecided requests for the desktop side. The secret's hash is left out of the reply.
void QuorvinServer::handlePairingPending(const httplib::Request& req, httplib::Response& res)
{
    if (!isLoopbackRequest(req))
    {
        sendJsonError(res, 403, "Pairing decisions are loopback-only");
        return;
    }

    std::lock_guard<std::mutex> lock(pairingMutex);
    const auto now = pairingClock();
    prunePairingRequestsLocked(now);

    auto requests = nlohmann::json::array();
    for (const auto& [id, request] : pendingPairingRequests)
    {
        // Decided entries are still in the map for their last 30 seconds and must not be offered
        // again.
        if (request.state != "pending")
            continue;
        requests.push_back({ { "androidDeviceId", request.androidDeviceId },
                             { "appVersion", request.appVersion },
                             { "connectionMethod", request.connectionMethod },
                             { "deviceName", request.deviceName },
                             { "expiresInSeconds", expiresInSeconds(request, now) },
                             { "requestId", request.requestId },
                             { "sourceAddress", request.sourceAddress } });
    }
    sendJson(res, 200, { { "ok", true }, { "requests", std::move(requests) } }, true);
}

// A decision is final: it needs a pending entry, so a second decision on the same ID gets 410 and
// cannot turn a rejection into an approval.
void QuorvinServer::handlePairingDecision(const httplib::Request& req, httplib::Response& res)
{
    if (!isLoopbackRequest(req))
    {
        sendJsonError(res, 403, "Pairing decisions are loopback-only");
        return;
    }

    std::string requestId;
    bool approved = false;
    try
    {
        const auto body = parseObject(req.body);
        requestId = readText(body, "requestId", "");
        // A missing "approved" counts as a rejection, so approval has to be stated.
        approved = readFlag(body, "approved", false);
    }
    catch (const BadBody&)
    {
        sendJsonError(res, 400, "Invalid pairing decision");
        return;
    }

    std::lock_guard<std::mutex> lock(pairingMutex);
    const auto now = pairingClock();
    prunePairingRequestsLocked(now);

    const auto found = pendingPairingRequests.find(requestId);
    if (found == pendingPairingRequests.end() || found->second.state != "pending")
    {
        sendJsonError(res, 410, "Pairing request is no longer pending");
        return;
    }
    PendingPairingRequest& request = found->second;
    // Both fields must change together. Pruning measures a decided entry's age from decidedAt and
    // keeps one whose decidedAt is unset.
    request.state = approved ? "approved" : "rejected";
    request.decidedAt = now;

    sendJson(res, 200, { { "ok", true }, { "requestId", request.requestId }, { "state", request.state } }, false);
    log(std::string("[Pairing] ") + (approved ? "Approved " : "Rejected ") + logSafe(request.deviceName) + ".");
}

// Works without the pending requests and their lock: the phone proves itself with the desktop's ID
// and token alone.
void QuorvinServer::handlePairConfirm(const httplib::Request& req, httplib::Response& res)
{
    std::string app, desktopId, token;
    try
    {
        // Here parse and value throw, the latter when the body is not an object or a member has
        // the wrong type, and the catch turns both into a 400. A missing member becomes an empty
        // string.
        const auto body = nlohmann::json::parse(req.body);
        app = body.value("app", std::string());
        desktopId = body.value("desktopId", std::string());
        token = body.value("pairingToken", std::string());
    }
    catch (const std::exception& e)
    {
        const std::string what = e.what();
        log("[Wi-Fi] Pair confirm error: " + (what.empty() ? std::string("unknown exception") : logSafe(what)));
        sendJson(res, 400, { { "error", "Invalid request format" }, { "ok", false } }, true);
        return;
    }

    // Both comparisons run before the test, so a wrong ID does not skip the token comparison. The
    // reply likewise does not say which value was wrong.
    const bool desktopMatches = constantTimeEquals(desktopId, identity.desktopId);
    const bool tokenMatches = constantTimeEquals(token, identity.pairingToken);
    if (app != "Quorvin" || !desktopMatches || !tokenMatches)
    {
        sendJson(res, 401, { { "error", "Invalid or expired pairing token" }, { "ok", false } }, true);
        return;
    }

    log("[Wi-Fi] Pairing confirmed from Android device.");
    sendJson(res, 200,
             { { "desktopId", identity.desktopId },
               { "desktopName", identity.desktopName },
               { "message", "paired" },
               { "ok", true },
               { "serverPort", httpPort } },
             true);
}
