/*
 * Rewrites media sections of an SDP offer so that they state the configured values instead of the
 * generated ones. Each edit reads a section's attributes into a plain list, changes the list, and
 * writes it back whole, which keeps the order of untouched lines. The audio edit may also rename
 * the section, in which case the session-level group line is updated to match. Both edits change
 * the caller's message in place.
 */
#include "PeerConnectionImpl.h"

// Edits of our own offer before it becomes the local description.

namespace qv::webrtc
{

namespace detail
{
namespace
{

using Attributes = std::vector<std::pair<std::string, std::string>>;

Attributes readAttributes(const GstSDPMedia* media)
{
    Attributes out;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i)
    {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        out.emplace_back(a->key ? a->key : "", a->value ? a->value : "");
    }
    return out;
}

// Removes from the end until the section is empty, then adds the list. An empty value is passed as
// null so that a flag is written as "a=sendonly", without a colon.
void writeAttributes(GstSDPMedia* media, const Attributes& attributes)
{
    while (gst_sdp_media_attributes_len(media) > 0)
        gst_sdp_media_remove_attribute(media, gst_sdp_media_attributes_len(media) - 1);
    for (const auto& [key, value] : attributes)
        gst_sdp_media_add_attribute(media, key.c_str(), value.empty() ? nullptr : value.c_str());
}

// Searching backwards from position 0 can only match at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

} // namespace

// Drops existing size lines before appending one, so exactly one remains. A limit of 65536 gives
// "a=max-message-size:65536".
void editApplicationSection(GstSDPMedia* media, std::size_t maxMessageSize)
{
    Attributes attributes = readAttributes(media);
    std::erase_if(attributes, [](const auto& a) { return a.first == "max-message-size"; });
    attributes.emplace_back("max-message-size", std::to_string(maxMessageSize));
    writeAttributes(media, attributes);
}

// Goes through the existing attributes once, replacing known ones where they stand, and appends
// whatever was missing at the end. The have flags record what has been written; for mid, msid,
// direction and extmap they also drop repeats. Attributes it does not know, and rtpmap or fmtp
// lines of other payload types, pass through unchanged.
void editTrackSection(GstSDPMessage* sdp, GstSDPMedia* media, const OpusTrackInit& track)
{
    const std::string pt = std::to_string(track.payloadType);
    const std::string ssrc = std::to_string(track.ssrc);
    // Read before the attributes are rewritten, because the group line below still refers to the
    // old name.
    const std::string oldMid = gst_sdp_media_get_attribute_val(media, "mid") ? gst_sdp_media_get_attribute_val(media, "mid") : "";

    Attributes out;
    bool haveRtpmap = false, haveFmtp = false, haveMsid = false, haveSsrc = false, haveDirection = false,
         haveExtmap = false, haveMid = false;
    const auto ssrcLines = [&] {
        out.emplace_back("ssrc", ssrc + " cname:" + track.cname);
        out.emplace_back("ssrc", ssrc + " msid:" + track.msid + " " + track.trackId);
        haveSsrc = true;
    };
    for (auto [key, value] : readAttributes(media))
    {
        if (key == "mid")
        {
            if (haveMid)
                continue;
            value = track.mid;
            haveMid = true;
        }
        else if (key == "rtpmap" && startsWith(value, pt + " "))
        {
            // Payload type 111 at 48000 Hz with 2 channels gives "111 opus/48000/2".
            value = pt + " opus/" + std::to_string(track.clockRate) + "/" + std::to_string(track.channels);
            haveRtpmap = true;
        }
        else if (key == "fmtp" && startsWith(value, pt + " "))
        {
            if (track.formatParameters.empty())
                continue;
            value = pt + " " + track.formatParameters;
            haveFmtp = true;
        }
        else if (key == "msid")
        {
            if (haveMsid)
                continue;
            value = track.msid + " " + track.trackId;
            haveMsid = true;
        }
        else if (key == "ssrc" || key == "ssrc-group")
        {
            // The first ssrc or ssrc-group line is replaced by our cname and msid pair, and the
            // other such lines are dropped, so no generated source id remains.
            if (!haveSsrc)
                ssrcLines();
            continue;
        }
        else if (key == "sendrecv" || key == "recvonly" || key == "inactive" || key == "sendonly")
        {
            if (haveDirection)
                continue;
            key = "sendonly";
            haveDirection = true;
        }
        else if (key == "extmap")
        {
            // At most one extension survives, and none if the track names no URI.
            if (track.extensionUri.empty() || haveExtmap)
                continue;
            value = std::to_string(track.extensionId) + " " + track.extensionUri;
            haveExtmap = true;
        }
        out.emplace_back(key, value);
    }
    if (!haveMid)
        out.emplace(out.begin(), "mid", track.mid);
    if (!haveDirection)
        out.emplace_back("sendonly", "");
    if (!haveExtmap && !track.extensionUri.empty())
        out.emplace_back("extmap", std::to_string(track.extensionId) + " " + track.extensionUri);
    if (!haveRtpmap)
        out.emplace_back("rtpmap", pt + " opus/" + std::to_string(track.clockRate) + "/" + std::to_string(track.channels));
    if (!haveFmtp && !track.formatParameters.empty())
        out.emplace_back("fmtp", pt + " " + track.formatParameters);
    if (!haveMsid)
        out.emplace_back("msid", track.msid + " " + track.trackId);
    if (!haveSsrc)
        ssrcLines();
    writeAttributes(media, out);

    // A group lists sections by mid, so a renamed section must be renamed there too or it would no
    // longer belong to the bundle.
    if (!oldMid.empty() && oldMid != track.mid)
    {
        for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i)
        {
            const GstSDPAttribute* a = gst_sdp_message_get_attribute(sdp, i);
            if (!a->key || std::strcmp(a->key, "group") != 0 || !a->value)
                continue;
            // The added spaces make only whole names match, even at either end. For "BUNDLE audio0
            // data" with old mid "audio0" and new mid "music", the match is at 7, the six
            // characters from 8 are replaced, and trimming gives "BUNDLE music data".
            std::string value = std::string(" ") + a->value + " ";
            const auto at = value.find(" " + oldMid + " ");
            if (at == std::string::npos)
                continue;
            value.replace(at + 1, oldMid.size(), track.mid);
            value = value.substr(1, value.size() - 2);
            GstSDPAttribute replacement;
            gst_sdp_attribute_set(&replacement, "group", value.c_str());
            gst_sdp_message_replace_attribute(sdp, i, &replacement);
        }
    }
}

} // namespace detail

} // namespace qv::webrtc
