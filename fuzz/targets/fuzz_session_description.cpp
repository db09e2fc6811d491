// Arbitrary text as the description of a Remote Session answer or invitation. The first byte
// chooses which ("offer" when odd); the rest is the "sdp" member. Whatever the rules accept must
// hold, as GStreamer's SDP parser reads it (the parser the session gives the text to), what the
// rules require: a data section, a SHA-256 fingerprint and an ICE user fragment, no video
// section and no relayed candidate, and in an audio section stereo Opus and the direction.

#include "remote/RemoteSessionDocuments.h"

#include <gst/sdp/sdp.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace
{
std::string text(const gchar* value)
{
    return value == nullptr ? std::string() : std::string(value);
}

bool startsWith(const std::string& value, const char* prefix)
{
    return value.rfind(prefix, 0) == 0;
}

/** What the parsed description holds of what the rules look for. */
struct Parsed
{
    bool application = false;
    bool video = false;
    bool fingerprint = false;
    bool ufrag = false;
    bool relay = false;
    bool audio = false;
    bool stereoOpus = false;
    bool sendOnly = false;
    bool receiveOnly = false;
};

void look(Parsed& out, const gchar* key, const gchar* value)
{
    const std::string k = text(key);
    const std::string v = text(value);
    if (k == "fingerprint" && startsWith(v, "sha-256 "))
        out.fingerprint = true;
    else if (k == "ice-ufrag")
        out.ufrag = true;
    else if (k == "candidate" && v.find(" typ relay") != std::string::npos)
        out.relay = true;
    else if (k == "rtpmap" && v.find("opus/48000/2") != std::string::npos)
        out.stereoOpus = true;
    else if (k == "sendonly")
        out.sendOnly = true;
    else if (k == "recvonly")
        out.receiveOnly = true;
}

Parsed parse(const std::string& sdp)
{
    Parsed out;
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &raw) != GST_SDP_OK || raw == nullptr)
        std::abort(); // an accepted text the parser refuses
    const std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> message(raw, &gst_sdp_message_free);
    for (guint i = 0; i < gst_sdp_message_attributes_len(message.get()); ++i)
    {
        const GstSDPAttribute* a = gst_sdp_message_get_attribute(message.get(), i);
        look(out, a->key, a->value);
    }
    for (guint m = 0; m < gst_sdp_message_medias_len(message.get()); ++m)
    {
        const GstSDPMedia* media = gst_sdp_message_get_media(message.get(), m);
        const std::string kind = text(gst_sdp_media_get_media(media));
        out.application |= kind == "application";
        out.video |= kind == "video";
        out.audio |= kind == "audio";
        for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i)
        {
            const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
            look(out, a->key, a->value);
        }
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool offer = (data[0] & 1) != 0;
    const std::string sdp(reinterpret_cast<const char*>(data) + 1, size - 1);
    const nlohmann::json document = { { "app", "QuorvinRemote" },
                                      { "v", 1 },
                                      { "type", offer ? "offer" : "answer" },
                                      { "sessionId", "0123456789abcdef0123456789abcdef" },
                                      { "sdp", sdp } };
    try
    {
        RemoteSessionDocuments::validateDescription(document, offer ? "offer" : "answer");
    }
    catch (const std::exception&)
    {
        return 0; // refused
    }
    const Parsed parsed = parse(sdp);
    if (!parsed.application || !parsed.fingerprint || !parsed.ufrag || parsed.video || parsed.relay)
        std::abort(); // accepted on text the parser does not read
    if (parsed.audio && (!parsed.stereoOpus || !(offer ? parsed.sendOnly : parsed.receiveOnly)))
        std::abort();
    return 0;
}
