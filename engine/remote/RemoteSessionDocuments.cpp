#include "remote/RemoteSessionDocuments.h"

#include <gst/sdp/sdp.h>
#include <openssl/evp.h>

#include <memory>
#include <regex>
#include <stdexcept>

namespace RemoteSessionDocuments
{

namespace
{

const char* const kInvalidFile = "Invalid Remote Session file.";
const char* const kUnsafeDescription = "Unsupported or unsafe Remote Session description.";
const char* const kOnlySendOnlyMusic = "Only send-only producer music is supported";
const char* const kOnlyStereoOpus = "Only stereo Opus is supported";

constexpr std::size_t kMinSdpBytes = 14;
constexpr std::size_t kMaxSdpBytes = 48000;

/** A member of the expected type, or the default when it is missing; a member of another type
    makes the document invalid. */
std::string stringMember(const nlohmann::json& document, const char* key)
{
    const auto it = document.find(key);
    if (it == document.end())
        return {};
    if (!it->is_string())
        throw std::runtime_error(kInvalidFile);
    return it->get<std::string>();
}

bool versionIsOne(const nlohmann::json& document)
{
    const auto it = document.find("v");
    if (it == document.end())
        return false; // the default, 0
    if (it->is_number_integer())
        return it->get<std::int64_t>() == 1;
    if (it->is_number_float())
        return it->get<double>() == 1.0;
    throw std::runtime_error(kInvalidFile);
}

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

bool holdsNulOrBareCr(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
            return true;
    return false;
}

bool isAttribute(const GstSDPAttribute* a, const char* key)
{
    return a->key != nullptr && std::string(a->key) == key;
}

/** The parsed description has a data section, a SHA-256 fingerprint and an ICE user fragment,
    each at the session level or in a section. */
bool holdsWhatTakesEffect(const GstSDPMessage* message)
{
    bool application = false;
    bool fingerprint = false;
    bool ufrag = false;
    const auto look = [&](const GstSDPAttribute* a) {
        if (isAttribute(a, "fingerprint") && a->value != nullptr && std::string(a->value).rfind("sha-256 ", 0) == 0)
            fingerprint = true;
        else if (isAttribute(a, "ice-ufrag"))
            ufrag = true;
    };
    for (guint i = 0; i < gst_sdp_message_attributes_len(message); ++i)
        look(gst_sdp_message_get_attribute(message, i));
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m)
    {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, m);
        if (const gchar* kind = gst_sdp_media_get_media(media); kind != nullptr && std::string(kind) == "application")
            application = true;
        for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i)
            look(gst_sdp_media_get_attribute(media, i));
    }
    return application && fingerprint && ufrag;
}

bool isDirection(const GstSDPAttribute* a)
{
    if (!a->key)
        return false;
    const std::string key = a->key;
    return key == "sendonly" || key == "recvonly" || key == "sendrecv" || key == "inactive";
}

/** The media's direction attribute, else the session's, else "sendrecv". */
std::string directionOf(const GstSDPMessage* message, const GstSDPMedia* media)
{
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i)
        if (const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i); isDirection(a))
            return a->key;
    for (guint i = 0; i < gst_sdp_message_attributes_len(message); ++i)
        if (const GstSDPAttribute* a = gst_sdp_message_get_attribute(message, i); isDirection(a))
            return a->key;
    return "sendrecv";
}

/** True when the media maps payload type 111 to exactly "opus/48000/2". */
bool mapsStereoOpus(const GstSDPMedia* media)
{
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i)
    {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (!a->key || std::string(a->key) != "rtpmap" || !a->value)
            continue;
        const std::string value = a->value;
        const auto space = value.find(' ');
        if (space == std::string::npos || value.substr(0, space) != "111")
            continue;
        std::string codec = value.substr(space + 1);
        while (!codec.empty() && (codec.back() == ' ' || codec.back() == '\t' || codec.back() == '\r'))
            codec.pop_back();
        return codec == "opus/48000/2";
    }
    return false;
}

} // namespace

nlohmann::json invitation(const std::string& sessionId, const std::string& desktopId, const std::string& name,
                          std::int64_t expiresAtMs, const std::string& localSdp)
{
    return {{"app", "QuorvinRemote"}, {"v", 1},           {"type", "offer"},           {"sessionId", sessionId},
            {"desktopId", desktopId}, {"name", name},     {"expiresAtMs", expiresAtMs}, {"sdp", localSdp}};
}

void validateDescription(const nlohmann::json& document, const std::string& expectedType)
{
    if (!document.is_object())
        throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(document.type_name()), &document);

    // 1. The document itself.
    static const std::regex sessionIdPattern("[a-fA-F0-9-]{32,36}");
    const std::string app = stringMember(document, "app");
    const bool versionOk = versionIsOne(document);
    const std::string type = stringMember(document, "type");
    const std::string sessionId = stringMember(document, "sessionId");
    if (app != "QuorvinRemote" || !versionOk || type != expectedType || !std::regex_match(sessionId, sessionIdPattern))
        throw std::runtime_error(kInvalidFile);

    // 2. The description's size and the substrings it must and must not hold. The SDP parser
    // ends the text at a NUL and skips the rest of a line after a CR not followed by LF, so
    // text past either would be judged here and never take effect: neither may stand in it.
    const std::string sdp = document.at("sdp").get<std::string>();
    const bool offer = expectedType == "offer";
    bool safe = sdp.size() >= kMinSdpBytes && sdp.size() <= kMaxSdpBytes && !holdsNulOrBareCr(sdp)
                && contains(sdp, "m=application ")
                && contains(sdp, "a=fingerprint:sha-256 ") && contains(sdp, "a=ice-ufrag:");
    if (safe && contains(sdp, "m=audio "))
        safe = contains(sdp, "opus/48000/2") && contains(sdp, offer ? "a=sendonly" : "a=recvonly");
    safe = safe && !contains(sdp, "m=video ") && !contains(sdp, " typ relay");
    if (!safe)
        throw std::runtime_error(kUnsafeDescription);

    // 3. The parsed media sections.
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &raw) != GST_SDP_OK || !raw)
    {
        if (raw)
            gst_sdp_message_free(raw);
        throw std::invalid_argument("The session description could not be parsed");
    }
    const std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> message(raw, &gst_sdp_message_free);
    // What the text must hold, it must hold where it takes effect: "a=fingerprint:" inside
    // another attribute's value, or "m=application " on a line the parser skips, is none.
    if (!holdsWhatTakesEffect(message.get()))
        throw std::runtime_error(kUnsafeDescription);
    int audioSections = 0;
    for (guint i = 0; i < gst_sdp_message_medias_len(message.get()); ++i)
    {
        const GstSDPMedia* media = gst_sdp_message_get_media(message.get(), i);
        const std::string kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
        if (kind == "application")
            continue;
        if (kind != "audio" || ++audioSections > 1 || directionOf(message.get(), media) != (offer ? "sendonly" : "recvonly"))
            throw std::runtime_error(kOnlySendOnlyMusic);
        if (gst_sdp_media_formats_len(media) != 1 || std::string(gst_sdp_media_get_format(media, 0)) != "111"
            || !mapsStereoOpus(media))
            throw std::runtime_error(kOnlyStereoOpus);
    }
}

std::string securityCode(const std::string& offerSdp, const std::string& answerSdp)
{
    const std::string text = offerSdp + "\n" + answerSdp;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 6)
        throw std::runtime_error("SHA-256 unavailable");
    static const char* hex = "0123456789abcdef";
    std::string code;
    for (int i = 0; i < 6; ++i)
    {
        if (i == 2 || i == 4)
            code += '-';
        code += hex[digest[i] >> 4];
        code += hex[digest[i] & 15];
    }
    return code;
}

} // namespace RemoteSessionDocuments
