#include "PeerConnection.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace qv::webrtc
{

namespace
{

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMinRtpPacket = 12;
constexpr std::size_t kMaxRtpPacket = 1400;
constexpr guint kTrackQueuePackets = 50;
constexpr auto kChannelCloseWait = std::chrono::milliseconds(1000);
constexpr auto kSendDrainWait = std::chrono::milliseconds(1000);
constexpr auto kSendDrainPoll = std::chrono::milliseconds(2);
constexpr auto kRemoteDescriptionWait = std::chrono::seconds(10);
constexpr guint kLivenessTickMs = 100;

std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count() | 1;
}

std::string takeGString(gchar* text)
{
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void ensureGStreamer()
{
    static std::once_flag once;
    static std::string failure;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error))
        {
            failure = std::string("GStreamer could not start: ") + (error ? error->message : "unknown error");
            g_clear_error(&error);
            return;
        }
        for (const char* element : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "sctpenc", "appsrc"})
        {
            GstElementFactory* factory = gst_element_factory_find(element);
            if (!factory)
            {
                failure = std::string("GStreamer WebRTC support is not installed (no element ") + element + ")";
                return;
            }
            gst_object_unref(factory);
        }
    });
    if (!failure.empty())
        throw Error(failure);
}

/** "stun:host[:port]" or "stun://host[:port]" -> "stun://host:port" as webrtcbin wants it. */
std::string webrtcbinStunUrl(const std::string& url)
{
    std::string rest;
    if (url.rfind("stun://", 0) == 0)
        rest = url.substr(7);
    else if (url.rfind("stun:", 0) == 0)
        rest = url.substr(5);
    else
        throw Error("Invalid STUN server URL (only stun: is supported): " + url);

    std::string host;
    std::string port = "3478";
    if (!rest.empty() && rest.front() == '[')
    {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            throw Error("Invalid STUN server URL: " + url);
        host = rest.substr(0, close + 1);
        const std::string tail = rest.substr(close + 1);
        if (!tail.empty())
        {
            if (tail.front() != ':')
                throw Error("Invalid STUN server URL: " + url);
            port = tail.substr(1);
        }
    }
    else
    {
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    const bool hostOk = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    const bool portOk = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit)
                        && std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    if (!hostOk || !portOk)
        throw Error("Invalid STUN server URL: " + url);
    return "stun://" + host + ":" + port;
}

/** Tracks whether the peer still answers: set when we send a data-channel message and no packet
    arrived since, cleared by every packet that arrives. */
struct Liveness
{
    std::atomic<std::int64_t> unansweredSince{0};
    void inbound() { unansweredSince.store(0, std::memory_order_relaxed); }
    void sent()
    {
        std::int64_t none = 0;
        unansweredSince.compare_exchange_strong(none, nowNs(), std::memory_order_relaxed);
    }
};

// --- offer edits ---------------------------------------------------------------------------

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

void writeAttributes(GstSDPMedia* media, const Attributes& attributes)
{
    while (gst_sdp_media_attributes_len(media) > 0)
        gst_sdp_media_remove_attribute(media, gst_sdp_media_attributes_len(media) - 1);
    for (const auto& [key, value] : attributes)
        gst_sdp_media_add_attribute(media, key.c_str(), value.empty() ? nullptr : value.c_str());
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

void editApplicationSection(GstSDPMedia* media, std::size_t maxMessageSize)
{
    Attributes attributes = readAttributes(media);
    std::erase_if(attributes, [](const auto& a) { return a.first == "max-message-size"; });
    attributes.emplace_back("max-message-size", std::to_string(maxMessageSize));
    writeAttributes(media, attributes);
}

void editTrackSection(GstSDPMessage* sdp, GstSDPMedia* media, const OpusTrackInit& track)
{
    const std::string pt = std::to_string(track.payloadType);
    const std::string ssrc = std::to_string(track.ssrc);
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

    if (!oldMid.empty() && oldMid != track.mid)
    {
        for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i)
        {
            const GstSDPAttribute* a = gst_sdp_message_get_attribute(sdp, i);
            if (!a->key || std::strcmp(a->key, "group") != 0 || !a->value)
                continue;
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

} // namespace

const char* toString(State state)
{
    switch (state)
    {
        case State::New: return "new";
        case State::Connecting: return "connecting";
        case State::Connected: return "connected";
        case State::Disconnected: return "disconnected";
        case State::Failed: return "failed";
        case State::Closed: return "closed";
    }
    return "unknown";
}

// --- implementation objects ----------------------------------------------------------------

struct DataChannel::Impl
{
    PeerConnection::Impl* core = nullptr; // valid while gst is set (the core outlives its objects)
    std::string label;
    DataChannelInit init;
    std::size_t maxMessageSize = 0;
    std::shared_ptr<Liveness> liveness;

    mutable std::mutex gstMutex;
    GstWebRTCDataChannel* gst = nullptr; // guarded by gstMutex; null after close

    std::atomic<bool> open{false};
    std::atomic<bool> gotClose{false};
    /** Payload bytes of every message webrtcbin accepted from send. */
    std::atomic<std::uint64_t> queuedBytes{0};
    bool closedDelivered = false; // connection thread only
    bool wasOpened = false;       // connection thread only

    std::recursive_mutex callbackMutex;
    std::function<void()> openCallback;
    std::function<void()> closedCallback;
    std::function<void(std::vector<std::uint8_t>)> binaryCallback;
    std::function<void(std::string)> textCallback;

    template <typename Fn, typename... A>
    void invoke(Fn DataChannel::Impl::*member, A&&... args)
    {
        std::lock_guard lock(callbackMutex);
        if (auto copy = this->*member)
            copy(std::forward<A>(args)...);
    }
};

struct AudioTrack::Impl
{
    OpusTrackInit init;
    std::atomic<bool> open{false};
    mutable std::mutex gstMutex;
    GstElement* appsrc = nullptr; // guarded by gstMutex; null after close
};

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl>
{
    explicit Impl(Configuration c) : config(std::move(c)) {}
    ~Impl();

    void start();
    void runLoop(std::promise<void>& ready);
    void post(std::function<void()> fn);
    static gboolean drainQueue(gpointer data);
    bool onLoopThread() const { return std::this_thread::get_id() == loopThreadId.load(); }

    std::shared_ptr<DataChannel> createDataChannel(const std::string& label, const DataChannelInit& init);
    std::shared_ptr<AudioTrack> addTrack(const OpusTrackInit& init);
    void createOffer();
    void applyOffer(GstWebRTCSessionDescription* offer);
    void setRemoteDescription(const std::string& sdp);
    void checkGathering();
    void readWebrtcState();
    void recomputeState();
    void fail();
    void onBusMessage(GstMessage* message);
    void checkLiveness();
    void probeNiceSources();
    void probeElement(GstElement* element);
    void closeChannelsAfterEnd();
    void drainSends(const std::vector<std::shared_ptr<DataChannel::Impl>>& channelList);
    void close();
    void teardown();

    static void onConnectionStateNotify(GObject*, GParamSpec*, gpointer data);
    static void onGatheringNotify(GObject*, GParamSpec*, gpointer data);
    static void onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data);
    static void onOfferCreated(GstPromise* promise, gpointer data);
    static void onLocalDescriptionSet(GstPromise* promise, gpointer data);
    static gboolean onBus(GstBus*, GstMessage* message, gpointer data);
    static gboolean onLivenessTick(gpointer data);
    static GstPadProbeReturn onInboundPacket(GstPad*, GstPadProbeInfo*, gpointer data);
    static void onChannelOpen(GstWebRTCDataChannel*, gpointer data);
    static void onChannelClose(GstWebRTCDataChannel*, gpointer data);
    static void onChannelString(GstWebRTCDataChannel*, gchar* text, gpointer data);
    static void onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);

    const Configuration config;

    // GLib loop of this connection
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    std::atomic<std::thread::id> loopThreadId{};
    std::mutex queueMutex;
    std::deque<std::function<void()>> queue; // guarded by queueMutex
    bool drainScheduled = false;             // guarded by queueMutex
    bool loopEnded = false;                  // guarded by queueMutex
    GSource* busSource = nullptr;
    GSource* livenessSource = nullptr;

    // GStreamer objects (released by teardown)
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    GObject* niceAgent = nullptr;
    std::mutex probeMutex;
    std::set<GstElement*> probed; // guarded by probeMutex

    // negotiation, guarded by mutex
    mutable std::mutex mutex;
    bool offerStarted = false;
    bool remoteApplied = false;
    std::optional<std::string> localSdp;
    std::optional<std::string> remoteSdp;
    std::vector<std::shared_ptr<DataChannel::Impl>> channels;
    std::vector<std::shared_ptr<AudioTrack::Impl>> tracks;

    // state: written on the loop thread
    std::atomic<State> state{State::New};
    std::atomic<GatheringState> gathering{GatheringState::New};
    GstWebRTCPeerConnectionState webrtcState = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    bool pathLost = false;
    bool failedFinal = false;
    bool closedFinal = false;
    std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();

    // closing
    std::atomic<bool> closing{false};
    std::atomic<bool> closeStarted{false};
    std::mutex closeMutex;
    std::condition_variable closeCv;
    bool closeDone = false; // guarded by closeMutex

    std::recursive_mutex callbackMutex;
    std::function<void(State)> stateCallback;
    std::function<void(GatheringState)> gatheringCallback;
};

// --- PeerConnection::Impl ------------------------------------------------------------------

PeerConnection::Impl::~Impl()
{
    if (thread.joinable())
    {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    if (loop)
        g_main_loop_unref(loop);
    if (context)
        g_main_context_unref(context);
}

void PeerConnection::Impl::start()
{
    ensureGStreamer();
    if (config.maxMessageSize == 0)
        throw Error("The maximum message size must be positive");
    const std::optional<std::string> stun = config.stunServer ? std::optional(webrtcbinStunUrl(*config.stunServer)) : std::nullopt;

    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);

    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || !webrtc)
    {
        if (webrtc)
            gst_object_unref(webrtc);
        if (pipeline)
            gst_object_unref(pipeline);
        pipeline = webrtc = nullptr;
        throw Error("Could not create webrtcbin");
    }
    gst_object_ref_sink(pipeline);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "ice-transport-policy",
                 GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL, nullptr);
    if (stun)
        g_object_set(webrtc, "stun-server", stun->c_str(), nullptr);

    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice)
    {
        g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
        g_object_get(ice, "agent", &niceAgent, nullptr);
        g_object_unref(ice);
    }
    if (!niceAgent)
        throw Error("webrtcbin has no libnice agent");
    g_object_set(niceAgent, "upnp", FALSE, "ice-tcp", FALSE, "keepalive-conncheck", TRUE, nullptr);
    if (!stun)
    {
        NiceAddress local;
        nice_address_init(&local);
        nice_address_set_from_string(&local, "127.0.0.1");
        nice_agent_add_local_address(NICE_AGENT(niceAgent), &local);
    }

    g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(onConnectionStateNotify), this);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringNotify), this);
    g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(onDeepElementAdded), this);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    busSource = gst_bus_create_watch(bus);
    g_source_set_callback(busSource, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&onBus)), this, nullptr);
    g_source_attach(busSource, context);
    gst_object_unref(bus);

    livenessSource = g_timeout_source_new(kLivenessTickMs);
    g_source_set_callback(livenessSource, &onLivenessTick, this, nullptr);
    g_source_attach(livenessSource, context);

    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE)
        throw Error("webrtcbin could not start");

    std::promise<void> ready;
    auto started = ready.get_future();
    thread = std::thread([self = shared_from_this(), &ready] { self->runLoop(ready); });
    started.wait();
}

void PeerConnection::Impl::runLoop(std::promise<void>& ready)
{
    loopThreadId.store(std::this_thread::get_id());
    g_main_context_push_thread_default(context);
    ready.set_value();
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    std::lock_guard lock(queueMutex);
    loopEnded = true;
    queue.clear();
}

void PeerConnection::Impl::post(std::function<void()> fn)
{
    std::lock_guard lock(queueMutex);
    if (loopEnded)
        return;
    queue.push_back(std::move(fn));
    if (!drainScheduled)
    {
        drainScheduled = true;
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, &drainQueue, this, nullptr);
        g_source_attach(source, context);
        g_source_unref(source);
    }
}

gboolean PeerConnection::Impl::drainQueue(gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(self->queueMutex);
        batch.swap(self->queue);
        self->drainScheduled = false;
    }
    for (auto& fn : batch)
    {
        if (self->closing.load())
            break;
        fn();
    }
    return G_SOURCE_REMOVE;
}

std::shared_ptr<DataChannel> PeerConnection::Impl::createDataChannel(const std::string& label, const DataChannelInit& init)
{
    std::lock_guard lock(mutex);
    if (closing.load())
        throw Error("The peer connection is closed");
    if (offerStarted)
        throw Error("Data channels must be created before the offer");

    GstStructure* options = gst_structure_new("application/data-channel", "negotiated", G_TYPE_BOOLEAN, TRUE, "id",
                                              G_TYPE_INT, int(init.id), "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE,
                                              "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
    if (init.maxRetransmits)
        gst_structure_set(options, "max-retransmits", G_TYPE_INT, int(*init.maxRetransmits), nullptr);
    GstWebRTCDataChannel* gst = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", label.c_str(), options, &gst);
    gst_structure_free(options);
    if (!gst)
        throw Error("webrtcbin refused the data channel \"" + label + "\"");

    auto channel = std::make_shared<DataChannel::Impl>();
    channel->core = this;
    channel->label = label;
    channel->init = init;
    channel->maxMessageSize = config.maxMessageSize;
    channel->liveness = liveness;
    channel->gst = gst;
    g_signal_connect(gst, "on-open", G_CALLBACK(onChannelOpen), channel.get());
    g_signal_connect(gst, "on-close", G_CALLBACK(onChannelClose), channel.get());
    g_signal_connect(gst, "on-message-string", G_CALLBACK(onChannelString), channel.get());
    g_signal_connect(gst, "on-message-data", G_CALLBACK(onChannelData), channel.get());
    channels.push_back(channel);
    return std::shared_ptr<DataChannel>(new DataChannel(channel));
}

std::shared_ptr<AudioTrack> PeerConnection::Impl::addTrack(const OpusTrackInit& init)
{
    std::lock_guard lock(mutex);
    if (closing.load())
        throw Error("The peer connection is closed");
    if (offerStarted)
        throw Error("Tracks must be added before the offer");
    if (!tracks.empty())
        throw Error("Only one track is supported");
    if (init.mid.empty() || init.payloadType < 96 || init.payloadType > 127 || init.clockRate <= 0 || init.channels <= 0)
        throw Error("Invalid track description");

    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                                        "OPUS", "clock-rate", G_TYPE_INT, init.clockRate, "payload", G_TYPE_INT,
                                        init.payloadType, "encoding-params", G_TYPE_STRING,
                                        std::to_string(init.channels).c_str(), "ssrc", G_TYPE_UINT, guint(init.ssrc),
                                        "a-mid", G_TYPE_STRING, init.mid.c_str(), nullptr);
    if (!init.extensionUri.empty())
        gst_caps_set_simple(caps, ("extmap-" + std::to_string(init.extensionId)).c_str(), G_TYPE_STRING,
                            init.extensionUri.c_str(), nullptr);

    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
    GstPad* sink = templ ? gst_element_request_pad(webrtc, templ, nullptr, caps) : nullptr;
    if (!sink)
    {
        gst_caps_unref(caps);
        throw Error("webrtcbin refused the audio track");
    }

    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    if (!appsrc)
    {
        gst_caps_unref(caps);
        gst_object_unref(sink);
        throw Error("Could not create appsrc");
    }
    g_object_set(appsrc, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "block", FALSE,
                 "max-buffers", guint64(kTrackQueuePackets), "max-bytes", guint64(0), "max-time", guint64(0), nullptr);
    gst_bin_add(GST_BIN(pipeline), appsrc);
    GstPad* src = gst_element_get_static_pad(appsrc, "src");
    const GstPadLinkReturn linked = gst_pad_link(src, sink);
    gst_object_unref(src);

    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver)
    {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps, nullptr);
        gst_object_unref(transceiver);
    }
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
        g_object_set(sink, "msid", init.msid.c_str(), nullptr);
    gst_object_unref(sink);
    gst_caps_unref(caps);
    if (linked != GST_PAD_LINK_OK || !transceiver)
        throw Error("Could not link the audio track to webrtcbin");

    // The canonical name of our RTP source comes from the session's SDES items.
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK)
    {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && std::strcmp(GST_OBJECT_NAME(factory), "rtpbin") == 0 && !init.cname.empty())
        {
            GstStructure* sdes = gst_structure_new("application/x-rtp-source-sdes", "cname", G_TYPE_STRING, init.cname.c_str(), nullptr);
            g_object_set(element, "sdes", sdes, nullptr);
            gst_structure_free(sdes);
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);

    gst_element_sync_state_with_parent(appsrc);

    auto track = std::make_shared<AudioTrack::Impl>();
    track->init = init;
    track->appsrc = appsrc; // owned by the pipeline; we keep a reference of our own
    gst_object_ref(appsrc);
    tracks.push_back(track);
    return std::shared_ptr<AudioTrack>(new AudioTrack(track));
}

void PeerConnection::Impl::createOffer()
{
    {
        std::lock_guard lock(mutex);
        if (closing.load())
            throw Error("The peer connection is closed");
        if (offerStarted)
            throw Error("The offer was already created");
        offerStarted = true;
    }
    probeNiceSources();
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw Error("webrtcbin could not start");
    probeNiceSources();
    GstPromise* promise = gst_promise_new_with_change_func(&onOfferCreated, this, nullptr);
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
}

void PeerConnection::Impl::onOfferCreated(GstPromise* promise, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    GstWebRTCSessionDescription* offer = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
    {
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply && gst_structure_has_field(reply, "offer"))
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(promise);
    std::shared_ptr<GstWebRTCSessionDescription> held(offer, [](GstWebRTCSessionDescription* d) {
        if (d)
            gst_webrtc_session_description_free(d);
    });
    self->post([self, held] { self->applyOffer(held.get()); });
}

void PeerConnection::Impl::applyOffer(GstWebRTCSessionDescription* offer)
{
    if (closing.load())
        return;
    if (!offer)
    {
        fail(); // webrtcbin could not create the offer
        return;
    }
    std::vector<std::shared_ptr<AudioTrack::Impl>> trackList;
    {
        std::lock_guard lock(mutex);
        trackList = tracks;
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i)
    {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, i));
        const char* kind = gst_sdp_media_get_media(media);
        if (kind && std::strcmp(kind, "application") == 0)
            editApplicationSection(media, config.maxMessageSize);
        else if (kind && std::strcmp(kind, "audio") == 0 && !trackList.empty())
            editTrackSection(offer->sdp, media, trackList.front()->init);
    }
    GstPromise* promise = gst_promise_new_with_change_func(&onLocalDescriptionSet, this, nullptr);
    g_signal_emit_by_name(webrtc, "set-local-description", offer, promise);
}

void PeerConnection::Impl::onLocalDescriptionSet(GstPromise* promise, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    std::string error;
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        error = "interrupted";
    else if (const GstStructure* reply = gst_promise_get_reply(promise); reply && gst_structure_has_field(reply, "error"))
    {
        GError* e = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
        error = e ? e->message : "unknown error";
        g_clear_error(&e);
    }
    gst_promise_unref(promise);
    if (error.empty())
        self->post([self] { self->checkGathering(); });
    else
        self->post([self] { self->fail(); }); // webrtcbin refused our own offer
}

void PeerConnection::Impl::setRemoteDescription(const std::string& sdp)
{
    {
        std::lock_guard lock(mutex);
        if (closing.load())
            throw Error("The peer connection is closed");
        if (!localSdp)
            throw Error("No complete local offer to answer");
        if (remoteApplied)
            throw Error("A remote description was already applied");
    }
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message)
    {
        if (message)
            gst_sdp_message_free(message);
        throw Error("Invalid session description");
    }
    if (gst_sdp_message_medias_len(message) == 0)
    {
        gst_sdp_message_free(message);
        throw Error("The session description has no media section");
    }
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);

    struct Waiter
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::string error;
    };
    auto waiter = std::make_shared<Waiter>();
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* p, gpointer data) {
            auto& w = **static_cast<std::shared_ptr<Waiter>*>(data);
            std::string error;
            if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED)
                error = "interrupted";
            else if (const GstStructure* reply = gst_promise_get_reply(p); reply && gst_structure_has_field(reply, "error"))
            {
                GError* e = nullptr;
                gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
                error = e ? e->message : "unknown error";
                g_clear_error(&e);
            }
            std::lock_guard lock(w.m);
            w.error = error;
            w.done = true;
            w.cv.notify_all();
        },
        new std::shared_ptr<Waiter>(waiter), [](gpointer data) { delete static_cast<std::shared_ptr<Waiter>*>(data); });
    g_signal_emit_by_name(webrtc, "set-remote-description", answer, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(answer);

    std::unique_lock lock(waiter->m);
    if (!waiter->cv.wait_for(lock, kRemoteDescriptionWait, [&] { return waiter->done; }))
        throw Error("webrtcbin did not apply the remote description");
    if (!waiter->error.empty())
        throw Error(waiter->error);
    std::lock_guard stateLock(mutex);
    remoteApplied = true;
    remoteSdp = sdp;
}

void PeerConnection::Impl::checkGathering()
{
    GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &g, nullptr);
    if (g == GST_WEBRTC_ICE_GATHERING_STATE_NEW)
        return;
    if (gathering.load() == GatheringState::New)
    {
        gathering.store(GatheringState::InProgress);
        std::lock_guard lock(callbackMutex);
        if (auto cb = gatheringCallback)
            cb(GatheringState::InProgress);
    }
    if (g != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || gathering.load() == GatheringState::Complete)
        return;
    GstWebRTCSessionDescription* description = nullptr;
    g_object_get(webrtc, "local-description", &description, nullptr);
    if (!description)
        return; // the local description is not applied yet; checked again when it is
    std::string text = takeGString(gst_sdp_message_as_text(description->sdp));
    gst_webrtc_session_description_free(description);
    {
        std::lock_guard lock(mutex);
        localSdp = std::move(text);
    }
    gathering.store(GatheringState::Complete);
    std::lock_guard lock(callbackMutex);
    if (auto cb = gatheringCallback)
        cb(GatheringState::Complete);
}

void PeerConnection::Impl::readWebrtcState()
{
    GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &s, nullptr);
    webrtcState = s;
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED)
        failedFinal = true;
    if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED)
        closedFinal = true;
    recomputeState();
}

void PeerConnection::Impl::recomputeState()
{
    State next = state.load();
    if (closedFinal)
        next = State::Closed;
    else if (failedFinal)
        next = next == State::Closed ? State::Closed : State::Failed;
    else
        switch (webrtcState)
        {
            case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: next = State::New; break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: next = State::Connecting; break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: next = pathLost ? State::Disconnected : State::Connected; break;
            case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: next = State::Disconnected; break;
            default: break;
        }
    if (next == state.load())
        return;
    state.store(next);

    const bool trackOpen = next == State::Connected || next == State::Disconnected;
    std::vector<std::shared_ptr<AudioTrack::Impl>> trackList;
    {
        std::lock_guard lock(mutex);
        trackList = tracks;
    }
    for (auto& track : trackList)
        track->open.store(trackOpen);

    {
        std::lock_guard lock(callbackMutex);
        if (auto cb = stateCallback)
            cb(next);
    }
    if (next == State::Failed || next == State::Closed)
        closeChannelsAfterEnd();
}

void PeerConnection::Impl::closeChannelsAfterEnd()
{
    std::vector<std::shared_ptr<DataChannel::Impl>> list;
    {
        std::lock_guard lock(mutex);
        list = channels;
    }
    for (auto& channel : list)
    {
        channel->open.store(false);
        if (channel->wasOpened && !channel->closedDelivered && !closing.load())
        {
            channel->closedDelivered = true;
            channel->invoke(&DataChannel::Impl::closedCallback);
        }
    }
}

void PeerConnection::Impl::fail()
{
    failedFinal = true;
    recomputeState();
}

void PeerConnection::Impl::onBusMessage(GstMessage* message)
{
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
        return;
    // The SCTP elements report the end of the association (the peer's shutdown or abort) as an
    // error; everything else that breaks the pipeline makes the connection fail.
    bool sctp = false;
    if (GST_IS_ELEMENT(GST_MESSAGE_SRC(message)))
    {
        GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(GST_MESSAGE_SRC(message)));
        const char* name = factory ? GST_OBJECT_NAME(factory) : "";
        sctp = std::strcmp(name, "sctpenc") == 0 || std::strcmp(name, "sctpdec") == 0;
    }
    if (sctp)
        closedFinal = true;
    else
        failedFinal = true;
    recomputeState();
}

void PeerConnection::Impl::checkLiveness()
{
    if (closing.load() || failedFinal || closedFinal || webrtcState != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
        return;
    const std::int64_t since = liveness->unansweredSince.load(std::memory_order_relaxed);
    const std::int64_t silent = since == 0 ? 0 : nowNs() - since;
    const auto toNs = [](std::chrono::milliseconds ms) { return std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count(); };
    if (since != 0 && silent >= toNs(config.failedAfter))
        failedFinal = true;
    pathLost = since != 0 && silent >= toNs(config.disconnectedAfter);
    recomputeState();
}

void PeerConnection::Impl::probeElement(GstElement* element)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "nicesrc") != 0)
        return;
    std::lock_guard lock(probeMutex);
    if (!probed.insert(element).second)
        return;
    GstPad* pad = gst_element_get_static_pad(element, "src");
    if (!pad)
        return;
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), &onInboundPacket,
                      liveness.get(), nullptr);
    gst_object_unref(pad);
}

void PeerConnection::Impl::probeNiceSources()
{
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    for (;;)
    {
        const GstIteratorResult r = gst_iterator_next(it, &item);
        if (r == GST_ITERATOR_RESYNC)
        {
            gst_iterator_resync(it);
            continue;
        }
        if (r != GST_ITERATOR_OK)
            break;
        probeElement(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

void PeerConnection::Impl::close()
{
    if (closeStarted.exchange(true))
    {
        if (onLoopThread())
            return; // the teardown in progress on this thread finishes after the callback returns
        std::unique_lock lock(closeMutex);
        closeCv.wait(lock, [&] { return closeDone; });
        return;
    }
    if (!thread.joinable() && !onLoopThread())
    {
        // start() failed before the loop ran: release what exists.
        closing.store(true);
        teardown();
    }
    else if (onLoopThread())
    {
        teardown();
    }
    else
    {
        std::promise<void> finished;
        auto done = finished.get_future();
        {
            std::lock_guard lock(queueMutex);
            GSource* source = g_idle_source_new();
            g_source_set_priority(source, G_PRIORITY_HIGH);
            auto* args = new std::pair<Impl*, std::promise<void>*>(this, &finished);
            g_source_set_callback(
                source,
                [](gpointer data) -> gboolean {
                    auto* a = static_cast<std::pair<Impl*, std::promise<void>*>*>(data);
                    a->first->teardown();
                    a->second->set_value();
                    return G_SOURCE_REMOVE;
                },
                args, [](gpointer data) { delete static_cast<std::pair<Impl*, std::promise<void>*>*>(data); });
            g_source_attach(source, context);
            g_source_unref(source);
        }
        done.wait();
        if (thread.joinable())
            thread.join();
    }
    std::lock_guard lock(closeMutex);
    closeDone = true;
    closeCv.notify_all();
}

void PeerConnection::Impl::drainSends(const std::vector<std::shared_ptr<DataChannel::Impl>>& channelList)
{
    // A message leaves the channel's queue (its buffered amount drops) a moment before the SCTP
    // encoder hands it to the association, and closing the channel in between discards it: the
    // last words before a close ("rejected", "ended") were lost that way under load. So wait,
    // bounded, until the encoder reports every queued byte of each open channel as sent.
    if (!webrtc)
        return;
    GstElement* sctpenc = nullptr;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    for (bool more = true; more && !sctpenc;)
    {
        switch (gst_iterator_next(it, &item))
        {
        case GST_ITERATOR_OK:
        {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && std::strcmp(GST_OBJECT_NAME(factory), "sctpenc") == 0)
                sctpenc = GST_ELEMENT(gst_object_ref(element));
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
        default: more = false; break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    if (!sctpenc)
        return;

    const auto sentOnStream = [&](std::uint16_t id) {
        guint64 sent = 0;
        g_signal_emit_by_name(sctpenc, "bytes-sent", guint(id), &sent);
        return std::uint64_t(sent);
    };
    const auto deadline = SteadyClock::now() + kSendDrainWait;
    for (;;)
    {
        const bool drained = std::all_of(channelList.begin(), channelList.end(), [&](const auto& channel) {
            return !channel->open.load() || channel->queuedBytes.load() == 0
                   || sentOnStream(channel->init.id) >= channel->queuedBytes.load();
        });
        if (drained || SteadyClock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kSendDrainPoll);
    }
    gst_object_unref(sctpenc);
}

void PeerConnection::Impl::teardown()
{
    closing.store(true);
    std::vector<std::shared_ptr<DataChannel::Impl>> channelList;
    std::vector<std::shared_ptr<AudioTrack::Impl>> trackList;
    {
        std::lock_guard lock(mutex);
        channelList = channels;
        trackList = tracks;
    }
    for (auto& track : trackList)
        track->open.store(false);

    drainSends(channelList);

    // Shut the open channels first, so that the association ends with stream resets, and wait
    // (bounded) until webrtcbin confirms each.
    std::vector<std::shared_ptr<DataChannel::Impl>> closingChannels;
    for (auto& channel : channelList)
    {
        const bool wasOpen = channel->open.exchange(false);
        GstWebRTCDataChannel* gst = nullptr;
        {
            std::lock_guard lock(channel->gstMutex);
            if (channel->gst)
                gst = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel->gst));
        }
        if (!gst)
            continue;
        GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(gst, "ready-state", &ready, nullptr);
        if (wasOpen && ready == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
        {
            gst_webrtc_data_channel_close(gst);
            closingChannels.push_back(channel);
        }
        gst_object_unref(gst);
    }
    {
        std::unique_lock lock(closeMutex);
        closeCv.wait_for(lock, kChannelCloseWait, [&] {
            return std::all_of(closingChannels.begin(), closingChannels.end(), [](auto& c) { return c->gotClose.load(); });
        });
    }

    if (pipeline)
        gst_element_set_state(pipeline, GST_STATE_NULL);

    if (webrtc)
        g_signal_handlers_disconnect_by_data(webrtc, this);
    if (pipeline)
        g_signal_handlers_disconnect_by_data(pipeline, this);
    for (auto& channel : channelList)
    {
        std::lock_guard lock(channel->gstMutex);
        if (channel->gst)
        {
            g_signal_handlers_disconnect_by_data(channel->gst, channel.get());
            gst_object_unref(channel->gst);
            channel->gst = nullptr;
        }
    }
    for (auto& track : trackList)
    {
        std::lock_guard lock(track->gstMutex);
        if (track->appsrc)
        {
            gst_object_unref(track->appsrc);
            track->appsrc = nullptr;
        }
    }
    if (busSource)
    {
        g_source_destroy(busSource);
        g_source_unref(busSource);
        busSource = nullptr;
    }
    if (livenessSource)
    {
        g_source_destroy(livenessSource);
        g_source_unref(livenessSource);
        livenessSource = nullptr;
    }
    {
        std::lock_guard lock(queueMutex);
        queue.clear();
    }
    if (niceAgent)
    {
        g_object_unref(niceAgent);
        niceAgent = nullptr;
    }
    if (pipeline)
    {
        gst_object_unref(pipeline);
        pipeline = nullptr;
        webrtc = nullptr;
    }

    // Final notifications, on this thread, before close() returns.
    for (auto& channel : channelList)
    {
        if (channel->wasOpened && !channel->closedDelivered)
        {
            channel->closedDelivered = true;
            channel->invoke(&DataChannel::Impl::closedCallback);
        }
    }
    if (state.load() != State::Closed)
    {
        state.store(State::Closed);
        std::lock_guard lock(callbackMutex);
        if (auto cb = stateCallback)
            cb(State::Closed);
    }
    if (loop)
        g_main_loop_quit(loop);
}

// --- GStreamer signal handlers (any thread) --------------------------------------------------

void PeerConnection::Impl::onConnectionStateNotify(GObject*, GParamSpec*, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    self->post([self] { self->readWebrtcState(); });
}

void PeerConnection::Impl::onGatheringNotify(GObject*, GParamSpec*, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    self->post([self] { self->checkGathering(); });
}

void PeerConnection::Impl::onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data)
{
    static_cast<Impl*>(data)->probeElement(element);
}

gboolean PeerConnection::Impl::onBus(GstBus*, GstMessage* message, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    if (!self->closing.load())
        self->onBusMessage(message);
    return G_SOURCE_CONTINUE;
}

gboolean PeerConnection::Impl::onLivenessTick(gpointer data)
{
    static_cast<Impl*>(data)->checkLiveness();
    return G_SOURCE_CONTINUE;
}

GstPadProbeReturn PeerConnection::Impl::onInboundPacket(GstPad*, GstPadProbeInfo*, gpointer data)
{
    static_cast<Liveness*>(data)->inbound();
    return GST_PAD_PROBE_OK;
}

void PeerConnection::Impl::onChannelOpen(GstWebRTCDataChannel*, gpointer data)
{
    auto* channel = static_cast<DataChannel::Impl*>(data);
    auto* self = channel->core;
    if (self->closing.load())
        return;
    channel->open.store(true);
    self->post([channel] {
        channel->wasOpened = true;
        channel->invoke(&DataChannel::Impl::openCallback);
    });
}

void PeerConnection::Impl::onChannelClose(GstWebRTCDataChannel*, gpointer data)
{
    auto* channel = static_cast<DataChannel::Impl*>(data);
    auto* self = channel->core;
    channel->open.store(false);
    {
        std::lock_guard lock(self->closeMutex);
        channel->gotClose.store(true);
        self->closeCv.notify_all();
    }
    self->post([channel] {
        if (channel->wasOpened && !channel->closedDelivered)
        {
            channel->closedDelivered = true;
            channel->invoke(&DataChannel::Impl::closedCallback);
        }
    });
}

void PeerConnection::Impl::onChannelString(GstWebRTCDataChannel*, gchar* text, gpointer data)
{
    auto* channel = static_cast<DataChannel::Impl*>(data);
    const std::size_t size = text ? std::strlen(text) : 0;
    if (size > channel->maxMessageSize)
        return;
    channel->core->post([channel, message = std::string(text ? text : "", size)]() mutable {
        channel->invoke(&DataChannel::Impl::textCallback, std::move(message));
    });
}

void PeerConnection::Impl::onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data)
{
    auto* channel = static_cast<DataChannel::Impl*>(data);
    gsize size = 0;
    const auto* raw = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
    if (size > channel->maxMessageSize)
        return;
    channel->core->post([channel, message = std::vector<std::uint8_t>(raw, raw + size)]() mutable {
        channel->invoke(&DataChannel::Impl::binaryCallback, std::move(message));
    });
}

// --- DataChannel ---------------------------------------------------------------------------

DataChannel::DataChannel(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const { return impl->label; }
const std::string& DataChannel::protocol() const { return impl->init.protocol; }
std::uint16_t DataChannel::id() const { return impl->init.id; }
bool DataChannel::ordered() const { return impl->init.ordered; }
std::optional<unsigned> DataChannel::maxRetransmits() const { return impl->init.maxRetransmits; }
std::size_t DataChannel::maxMessageSize() const { return impl->maxMessageSize; }
bool DataChannel::isOpen() const { return impl->open.load(); }

std::size_t DataChannel::bufferedAmount() const
{
    std::lock_guard lock(impl->gstMutex);
    if (!impl->gst)
        return 0;
    guint64 amount = 0;
    g_object_get(impl->gst, "buffered-amount", &amount, nullptr);
    return std::size_t(amount);
}

bool DataChannel::sendText(std::string_view text)
{
    if (text.size() > impl->maxMessageSize || text.find('\0') != std::string_view::npos)
        return false;
    const std::string copy(text);
    std::lock_guard lock(impl->gstMutex);
    if (!impl->gst || !impl->open.load())
        return false;
    GError* error = nullptr;
    const bool ok = gst_webrtc_data_channel_send_string_full(impl->gst, copy.c_str(), &error);
    g_clear_error(&error);
    if (ok)
    {
        impl->queuedBytes += copy.size();
        impl->liveness->sent();
    }
    return ok;
}

bool DataChannel::sendBinary(const void* data, std::size_t size)
{
    if (size > impl->maxMessageSize || (size > 0 && !data))
        return false;
    std::lock_guard lock(impl->gstMutex);
    if (!impl->gst || !impl->open.load())
        return false;
    GBytes* bytes = g_bytes_new(data, size);
    GError* error = nullptr;
    const bool ok = gst_webrtc_data_channel_send_data_full(impl->gst, bytes, &error);
    g_clear_error(&error);
    g_bytes_unref(bytes);
    if (ok)
    {
        impl->queuedBytes += size;
        impl->liveness->sent();
    }
    return ok;
}

void DataChannel::onOpen(std::function<void()> callback)
{
    std::lock_guard lock(impl->callbackMutex);
    impl->openCallback = std::move(callback);
}

void DataChannel::onClosed(std::function<void()> callback)
{
    std::lock_guard lock(impl->callbackMutex);
    impl->closedCallback = std::move(callback);
}

void DataChannel::onMessage(std::function<void(std::vector<std::uint8_t>)> binary, std::function<void(std::string)> text)
{
    std::lock_guard lock(impl->callbackMutex);
    impl->binaryCallback = std::move(binary);
    impl->textCallback = std::move(text);
}

void DataChannel::resetCallbacks()
{
    std::lock_guard lock(impl->callbackMutex);
    impl->openCallback = nullptr;
    impl->closedCallback = nullptr;
    impl->binaryCallback = nullptr;
    impl->textCallback = nullptr;
}

// --- AudioTrack ----------------------------------------------------------------------------

AudioTrack::AudioTrack(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
AudioTrack::~AudioTrack() = default;

const OpusTrackInit& AudioTrack::description() const { return impl->init; }
bool AudioTrack::isOpen() const { return impl->open.load(); }

bool AudioTrack::sendRtp(const void* packet, std::size_t size)
{
    if (!packet || size < kMinRtpPacket || size > kMaxRtpPacket || (static_cast<const std::uint8_t*>(packet)[0] >> 6) != 2)
        return false;
    std::lock_guard lock(impl->gstMutex);
    if (!impl->appsrc || !impl->open.load())
        return false;
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(impl->appsrc)) >= kTrackQueuePackets)
        return false;
    GstBuffer* buffer = gst_buffer_new_memdup(packet, size);
    return gst_app_src_push_buffer(GST_APP_SRC(impl->appsrc), buffer) == GST_FLOW_OK;
}

// --- PeerConnection ------------------------------------------------------------------------

PeerConnection::PeerConnection(Configuration configuration) : impl(std::make_shared<Impl>(std::move(configuration)))
{
    try
    {
        impl->start();
    }
    catch (...)
    {
        impl->close();
        throw;
    }
}

PeerConnection::~PeerConnection()
{
    impl->close();
}

const Configuration& PeerConnection::configuration() const { return impl->config; }

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(const std::string& label, const DataChannelInit& init)
{
    return impl->createDataChannel(label, init);
}

std::shared_ptr<AudioTrack> PeerConnection::addTrack(const OpusTrackInit& init) { return impl->addTrack(init); }
void PeerConnection::createOffer() { impl->createOffer(); }

std::optional<std::string> PeerConnection::localDescription() const
{
    std::lock_guard lock(impl->mutex);
    return impl->localSdp;
}

std::optional<std::string> PeerConnection::remoteDescription() const
{
    std::lock_guard lock(impl->mutex);
    return impl->remoteSdp;
}

void PeerConnection::setRemoteDescription(const std::string& answerSdp) { impl->setRemoteDescription(answerSdp); }
State PeerConnection::state() const { return impl->state.load(); }
GatheringState PeerConnection::gatheringState() const { return impl->gathering.load(); }

void PeerConnection::onStateChange(std::function<void(State)> callback)
{
    std::lock_guard lock(impl->callbackMutex);
    impl->stateCallback = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback)
{
    std::lock_guard lock(impl->callbackMutex);
    impl->gatheringCallback = std::move(callback);
}

void PeerConnection::resetCallbacks()
{
    std::lock_guard lock(impl->callbackMutex);
    impl->stateCallback = nullptr;
    impl->gatheringCallback = nullptr;
}

void PeerConnection::close() { impl->close(); }

} // namespace qv::webrtc
