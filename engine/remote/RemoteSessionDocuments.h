#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

/** The two JSON documents that set up a Remote Session through the signalling service: the
    desktop's invitation (carrying the offer of the session's peer connection) and the singer's
    answer, the rules by which the engine accepts a description, and the security code both
    sides derive from the two descriptions. No state: every function is a pure function. */
namespace RemoteSessionDocuments
{

/** {"app": "QuorvinRemote", "v": 1, "type": "offer", "sessionId", "desktopId", "name",
    "expiresAtMs", "sdp"}. */
nlohmann::json invitation(const std::string& sessionId, const std::string& desktopId, const std::string& name,
                          std::int64_t expiresAtMs, const std::string& localSdp);

/** Accepts an invitation ("offer") or an answer ("answer") document, or throws. The rules, in
    order (the first that fails throws):
    1. "app" is "QuorvinRemote", "v" is 1, "type" is expectedType and "sessionId" is 32 to 36
       characters of hexadecimal digits (either case) and "-"; else std::runtime_error
       "Invalid Remote Session file.".
    2. "sdp" is present and a string (else the JSON library's own exception), 14 to 48000
       bytes, holds no NUL and no CR that is not followed by LF, contains "m=application ",
       "a=fingerprint:sha-256 " and "a=ice-ufrag:", with "m=audio " also "opus/48000/2" and
       "a=sendonly" (offer) or "a=recvonly" (answer), and no "m=video " and no " typ relay";
       else "Unsupported or unsafe Remote Session description.".
    3. Parsed by GStreamer's SDP parser (the text it refuses throws std::invalid_argument), it
       must hold a data (application) section, a "sha-256" fingerprint and an ICE user fragment
       as attributes, not merely as text: else "Unsupported or unsafe Remote Session
       description.". Every section other than the data (application)
       section must be the one audio section, send-only (offer) or receive-only (answer): else
       "Only send-only producer music is supported"; its payload types must be exactly 111,
       mapped to "opus" at 48000 Hz with 2 channels: else "Only stereo Opus is supported". */
void validateDescription(const nlohmann::json& document, const std::string& expectedType);

/** SHA-256 of offerSdp + "\n" + answerSdp in lower-case hex; its first 12 digits as
    "xxxx-xxxx-xxxx". */
std::string securityCode(const std::string& offerSdp, const std::string& answerSdp);

} // namespace RemoteSessionDocuments
