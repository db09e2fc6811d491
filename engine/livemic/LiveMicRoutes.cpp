// The Live Mic routes: the phone starts, keeps alive and stops its session from the LAN,
// the plug-in's editor polls the status and stops sessions from loopback. Every reply is
// indented with four spaces.

#include "server/QuorvinServer.h"

#include "support/Json.h"
#include "support/LogText.h"
#include "support/NetAddress.h"

#include <httplib.h>

#include <cmath>
#include <limits>

namespace
{
// Heartbeat and a stop from outside loopback send this same text for a missing id, a wrong id and
// a wrong generation, so the caller cannot tell which check failed.
const char* const kSessionChanged = R"({"ok":false,"error":"Live session has expired or changed"})";
const char* const kInvalidStop = R"({"ok":false,"error":"Invalid stop request"})";

void sendFixed(httplib::Response& res, int status, const char* text)
{
    res.status = status;
    res.set_content(text, "application/json");
}

// An empty body counts as {}, so later lookups fall back to their defaults. Any other text that is
// not JSON throws, and the caller has to catch that.
nlohmann::json parseBodyOrEmptyObject(const std::string& body)
{
    return body.empty() ? nlohmann::json::object() : nlohmann::json::parse(body);
}

/** An integer member as the phone sent it; a number outside the range of int reads as 0,
    which no session accepts (a plain conversion of such a number is undefined). */
int intMember(const nlohmann::json& body, const char* key, int fallback)
{
    // The fallback applies only when the key is absent; a member that is not a number throws. A
    // double holds each 32-bit int exactly, so the range test is exact: 48000.7 gives 48000 and
    // 3000000000 gives 0.
    const double value = body.value(key, static_cast<double>(fallback));
    if (!std::isfinite(value) || value < static_cast<double>(std::numeric_limits<int>::min())
        || value > static_cast<double>(std::numeric_limits<int>::max()))
        return 0;
    return static_cast<int>(value);
}

/** An unsigned 64-bit member (a session generation); a fractional or out-of-range number
    reads as 0, which names no session. */
uint64_t uint64Member(const nlohmann::json& body, const char* key)
{
    // Taken as a JSON value rather than as a double, because a double would round integers above
    // 2^53 and a large generation would then fail the equality test.
    const nlohmann::json value = body.value(key, nlohmann::json(0));
    if (value.is_number_float())
    {
        const double d = value.get<double>();
        // The upper bound is 2^64 and is exclusive: that value no longer fits in uint64_t, and
        // converting it would be undefined.
        return std::isfinite(d) && d >= 0.0 && d < 18446744073709551616.0 ? static_cast<uint64_t>(d) : 0;
    }
    return value.get<uint64_t>();
}

const char* yesNo(bool value)
{
    return value ? "Y" : "N";
}
} // namespace

// Everything in the reply comes from one getStatus call, so the handler never mixes values from
// two snapshots.
void QuorvinServer::handleLiveStatus(const httplib::Request&, httplib::Response& res)
{
    const LiveMicStatus s = liveMic.getStatus();
    nlohmann::json body = nlohmann::json::object();
    body["active"] = s.active;
    body["state"] = s.state;
    body["isStreaming"] = s.isStreaming;
    body["sampleRate"] = s.sampleRate;
    body["channels"] = s.channels;
    body["bitDepth"] = s.bitDepth;
    body["udpPort"] = s.udpPort;
    body["activeRoute"] = s.activeRoute;
    body["latencyMode"] = s.latencyMode;
    body["currentLevelDb"] = static_cast<double>(s.currentLevelDb);
    body["currentRmsDb"] = static_cast<double>(s.currentRmsDb);
    body["packetsReceived"] = s.packetsReceived;
    body["packetsLost"] = s.packetsLost;
    body["packetLossPercent"] = static_cast<double>(s.packetLossPercent);
    body["bytesReceived"] = s.bytesReceived;
    body["framesWritten"] = s.framesWritten;
    body["framesRead"] = s.framesRead;
    body["jitterMs"] = s.jitterMs;
    body["estimatedLatencyMs"] = s.estimatedLatencyMs;
    body["ringBufferFillMs"] = s.ringBufferFillMs;
    body["jitterBufferFillMs"] = s.jitterBufferFillMs;
    body["sharedMemoryFillMs"] = s.sharedMemoryFillMs;
    body["packetDurationMs"] = s.packetDurationMs;
    body["jitterBufferTargetMs"] = s.jitterBufferTargetMs;
    body["jitterBufferMinMs"] = s.jitterBufferMinMs;
    body["jitterBufferMaxMs"] = s.jitterBufferMaxMs;
    body["pluginBufferFillMs"] = s.pluginBufferFillMs;
    body["sharedMemoryTargetMs"] = s.sharedMemoryTargetMs;
    body["pluginSafetyBufferMs"] = s.pluginSafetyBufferMs;
    body["underrunCount"] = s.underrunCount;
    body["overrunCount"] = s.overrunCount;
    body["lateBufferDropCount"] = s.lateBufferDropCount;
    // The same number goes out under two names; keep both equal, as clients may read either.
    body["sessionGeneration"] = s.generation;
    body["generation"] = s.generation;
    // Ids made by handleLiveStartSession have 36 characters, so this is the group before the first
    // dash. Heartbeat and a stop from outside loopback compare the whole id, so this short form is
    // not accepted there in its place.
    body["sessionId"] = s.sessionId.substr(0, std::min<size_t>(8, s.sessionId.size()));
    body["lastPacketAgeMs"] = s.lastPacketAgeMs;
    body["startedBy"] = s.startedBy;
    body["stoppedBy"] = s.stoppedBy;
    body["stopReason"] = s.stopReason;
    body["updatedAtMs"] = s.updatedAtMs;
    body["lastPacketAtMs"] = s.lastPacketAtMs;
    body["lastHeartbeatMs"] = s.lastHeartbeatMs;
    body["pluginReadActive"] = s.pluginReadActive;
    body["lastReadAgeMs"] = s.lastReadAgeMs;
    body["ipcValid"] = s.ipcValid;
    body["ipcVersion"] = s.ipcVersion;
    body["ipcExpectedVersion"] = s.ipcExpectedVersion;
    body["ipcFileSize"] = s.ipcFileSize;
    body["ipcExpectedSize"] = s.ipcExpectedSize;
    body["packetReceivedTimestampNs"] = s.packetReceivedTimestampNs;
    body["sharedMemoryWriteTimestampNs"] = s.sharedMemoryWriteTimestampNs;
    body["androidCaptureTimestampNs"] = s.androidCaptureTimestampNs;
    body["androidPacketCreatedTimestampNs"] = s.androidPacketCreatedTimestampNs;
    body["androidPacketSentTimestampNs"] = s.androidPacketSentTimestampNs;
    sendJson(res, 200, body, true);
}

void QuorvinServer::handleLivePing(const httplib::Request&, httplib::Response& res)
{
    // A millisecond counter that usually starts with the system, not a wall-clock time. It is 32
    // bits wide and wraps to 0 after about 49.7 days, so only differences between two pings mean
    // anything.
    sendJson(res, 200, { { "ok", true }, { "timestamp", juce::Time::getMillisecondCounter() } }, true);
}

// Checks the request against a snapshot of the session, passes the heartbeat on, then answers from
// a second snapshot. Body errors end in the catch block as 400, while a session that does not
// match gives 409.
void QuorvinServer::handleLiveHeartbeat(const httplib::Request& req, httplib::Response& res)
{
    try
    {
        const nlohmann::json body = parseBodyOrEmptyObject(req.body);
        const LiveMicStatus before = liveMic.getStatus();
        // Tested after parsing but before any member is read: with no active session, broken JSON
        // still gives 400, while a member of the wrong type gives 409.
        if (!before.active)
        {
            sendFixed(res, 409, kSessionChanged);
            return;
        }
        const std::string sessionId = body.value("sessionId", std::string());
        const uint64_t generation = uint64Member(body, "generation");
        // The explicit empty test matters because a body without sessionId yields "", which would
        // equal a status whose id is empty. A missing generation reads as 0 and is compared like
        // any other.
        if (sessionId.empty() || sessionId != before.sessionId || generation != before.generation)
        {
            sendFixed(res, 409, kSessionChanged);
            return;
        }
        // httplib serves requests on several threads, so the session may have changed since
        // `before` was read. The id and generation go along with the call to name the session that
        // was meant.
        liveMic.heartbeat(sessionId, generation, body.value("source", std::string("android")));

        // Read again so that the reply shows the state after the heartbeat, not the one it was
        // checked against.
        const LiveMicStatus after = liveMic.getStatus();
        sendJson(res, 200,
                 { { "active", after.active }, { "ok", true }, { "sessionGeneration", after.generation },
                   { "state", after.state } },
                 true);
    }
    catch (const std::exception& e)
    {
        sendJson(res, 400, { { "error", e.what() }, { "ok", false } }, true);
    }
}

// Nothing is started until two checks pass: the desktopId must be this engine's, and the address
// the request came in on must be a reachable candidate. Failures answer 401 for the id, 409 for
// the route, 503 for the UDP port and 400 for an unusable body.
void QuorvinServer::handleLiveStartSession(const httplib::Request& req, httplib::Response& res)
{
    try
    {
        // Unlike the heartbeat, an empty body is an error here: parse throws and the reply is 400.
        const nlohmann::json body = nlohmann::json::parse(req.body);
        log("[Live Mic] start-session request: " + logSafe(req.body));

        const std::string desktopId = body.value("desktopId", std::string());
        if (desktopId != identity.desktopId)
        {
            log("[Live Mic] Rejected: desktopId mismatch. Got '" + logSafe(desktopId) + "' expected '"
                + identity.desktopId + "'");
            sendJson(res, 401, { { "error", "Invalid desktopId" }, { "ok", false } }, true);
            return;
        }

        // Members left out give 48000 Hz, one channel and 16 bits. A number beyond the range of
        // int arrives as 0 and is handed to startSession as that 0.
        const int sampleRate = intMember(body, "sampleRate", 48000);
        const int channels = intMember(body, "channels", 1);
        const int bitDepth = intMember(body, "bitDepth", 16);
        const std::string latencyMode = body.value("latencyMode", std::string("balanced"));

        // This is the address of the engine's own end of the TCP connection, so it tells which
        // interface the phone reached. No request header is consulted.
        const std::string localAddress = req.local_addr;
        log("[Live Mic] Client connected via Host header IP: " + localAddress);

        // Collecting the candidates probes each address over TCP and can take up to 50 ms for one
        // that stays silent, so the list is built once and reused below. `selected` points into
        // it, so it must stay alive and unchanged until the reply is built.
        const std::vector<NetworkCandidate> candidates = getLocalIPCandidates();
        for (const auto& c : candidates)
            log("[Live Mic]   Candidate: " + c.host + " iface=" + c.interfaceName + " route=" + c.routeType
                + " label=" + c.label + " loopback=" + yesNo(c.isLoopback) + " private=" + yesNo(c.isPrivateIPv4));

        const NetworkCandidate* selected = nullptr;
        for (const auto& c : candidates)
        {
            if (c.isLocallyReachable && !c.isLoopback && c.host == localAddress)
            {
                selected = &c;
                break;
            }
        }
        // The selected host is sent out as udpHost, so a wildcard or loopback address, which a
        // phone could not send to, is turned into "no match".
        if (selected != nullptr
            && (selected->host.empty() || selected->host == "0.0.0.0" || selected->host == "127.0.0.1"))
            selected = nullptr;
        if (selected != nullptr)
            log("[Live Mic] Matched client IP to candidate: " + selected->host + " (" + selected->routeType + ", "
                + selected->interfaceName + ")");

        // The refusal lists the reachable addresses, which lets the caller try again through one
        // of them. The list is empty when no candidate answered.
        if (selected == nullptr)
        {
            log("[Live Mic] Rejected start-session: no exact route match for Host=" + localAddress);
            nlohmann::json available = nlohmann::json::array();
            for (const auto& c : candidates)
                if (c.isLocallyReachable && !c.isLoopback)
                    available.push_back({ { "displayName", c.displayName },
                                          { "host", c.host },
                                          { "interfaceName", c.interfaceName },
                                          { "routeType", c.routeType } });
            sendJson(res, 409,
                     { { "availableCandidates", available },
                       { "error", "Could not match request route to a reachable Engine interface." },
                       { "ok", false } },
                     true);
            return;
        }

        // The start reply is where the whole id is handed out; the phone must keep it for its
        // heartbeats and its stop.
        const std::string sessionId = generateUUID();
        // Datagrams for this session are taken only from the phone that asked for it.
        const int port = liveMic.startSession(sessionId, sampleRate, channels, bitDepth, latencyMode,
                                              selected->routeType, normalizedRemoteAddress(req.remote_addr));
        if (port < 1)
        {
            sendJson(res, 503, { { "error", "Could not bind UDP socket" }, { "ok", false } }, true);
            return;
        }

        // Read after the start, because the packet and jitter timings in the reply have to be
        // those of the new session.
        const LiveMicStatus s = liveMic.getStatus();
        nlohmann::json udpHosts = nlohmann::json::array();
        for (const auto& c : candidates)
            if (c.isLocallyReachable && !c.isLoopback)
                udpHosts.push_back(c.host);

        nlohmann::json reply = nlohmann::json::object();
        reply["ok"] = true;
        reply["sessionId"] = sessionId;
        reply["sessionGeneration"] = liveMic.getSessionGeneration();
        reply["udpPort"] = port;
        // udpHost is the address the phone has already reached over TCP; udpHosts lists every
        // reachable candidate, this one included.
        reply["udpHost"] = selected->host;
        reply["routeType"] = selected->routeType;
        reply["selectedInterfaceName"] = selected->interfaceName;
        reply["activeHost"] = localAddress;
        // The rate and channel count repeat the request's values and are not read back from the
        // session status.
        reply["sampleRate"] = sampleRate;
        reply["channels"] = channels;
        // Any depth other than 24 is reported as 16-bit, so a request for 20 also gets
        // "pcm_s16le".
        reply["format"] = bitDepth == 24 ? "pcm_s24le" : "pcm_s16le";
        reply["packetDurationMs"] = s.packetDurationMs;
        reply["jitterBufferTargetMs"] = s.jitterBufferTargetMs;
        reply["jitterBufferMinMs"] = s.jitterBufferMinMs;
        reply["jitterBufferMaxMs"] = s.jitterBufferMaxMs;
        reply["estimatedLatencyMs"] = s.estimatedLatencyMs;
        reply["status"] = "starting";
        reply["udpHosts"] = udpHosts;
        sendJson(res, 200, reply, true);

        log("[Live Mic] Started session on UDP port " + std::to_string(port) + " (udpHost: " + selected->host
            + ", iface: " + selected->interfaceName + ", route: " + selected->routeType + ")");
    }
    catch (const std::exception& e)
    {
        log("[Live Mic] start-session parse error: " + logSafe(e.what()));
        sendJson(res, 400, { { "error", std::string("Invalid request format: ") + e.what() }, { "ok", false } }, true);
    }
}

// A loopback caller may stop whatever session is running, with or without a body. Any other caller
// must name the current session by its full id and generation.
void QuorvinServer::handleLiveStopSession(const httplib::Request& req, httplib::Response& res)
{
    std::string stoppedBy = "unknown";
    std::string reason = "user_stop";
    const bool loopback = isLoopbackRequest(req);

    if (!req.body.empty())
    {
        try
        {
            const nlohmann::json body = nlohmann::json::parse(req.body);
            const LiveMicStatus s = liveMic.getStatus();
            // For loopback an id in the body is ignored, even one that does not match, and only
            // stoppedBy and reason are used.
            if (!loopback)
            {
                const std::string sessionId = body.value("sessionId", std::string());
                const uint64_t generation = uint64Member(body, "generation");
                if (sessionId.empty() || sessionId != s.sessionId || generation != s.generation)
                {
                    sendFixed(res, 409, kSessionChanged);
                    return;
                }
            }
            // These reads stay inside the try block, since a member that is not a string throws.
            // The session is still untouched then, and the reply is 400.
            stoppedBy = body.value("stoppedBy", std::string("unknown"));
            reason = body.value("reason", std::string("user_stop"));
        }
        catch (const std::exception&)
        {
            sendFixed(res, 400, kInvalidStop);
            return;
        }
    }
    else if (!loopback)
    {
        // Without a body a remote caller has named no session, so it gets a bare 400 with no JSON.
        res.status = 400;
        return;
    }

    // No active session is required: stopping an idle engine also answers 200 with "stopped".
    liveMic.stopSession(stoppedBy, reason);
    sendJson(res, 200,
             { { "ok", true },
               { "sessionGeneration", liveMic.getSessionGeneration() },
               { "status", "stopped" },
               { "stopReason", reason },
               { "stoppedBy", stoppedBy } },
             true);
    log("[Live Mic] Session stopped via API by " + logSafe(stoppedBy) + " reason=" + logSafe(reason));
}
