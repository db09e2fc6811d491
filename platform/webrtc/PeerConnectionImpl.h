#pragma once

// Internals of the peer layer shared by its source files: the GStreamer objects behind
// PeerConnection, DataChannel and AudioTrack, and the helpers they use. Users of the layer
// include PeerConnection.h only.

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
namespace detail
{

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::size_t kMinRtpPacket = 12;
inline constexpr std::size_t kMaxRtpPacket = 1400;
inline constexpr guint kTrackQueuePackets = 50;
inline constexpr auto kChannelCloseWait = std::chrono::milliseconds(1000);
inline constexpr auto kSendDrainWait = std::chrono::milliseconds(1000);
inline constexpr auto kSendDrainPoll = std::chrono::milliseconds(2);
inline constexpr auto kRemoteDescriptionWait = std::chrono::seconds(10);
inline constexpr guint kLivenessTickMs = 100;

std::int64_t nowNs();

/** Takes ownership of a GLib string and returns it as text (empty for null). */
std::string takeGString(gchar* text);

/** Initialises GStreamer once per process; throws Error when it cannot start. */
void ensureGStreamer();

/** "stun:host[:port]" or "stun://host[:port]" -> "stun://host:port" as webrtcbin wants it. */
std::string webrtcbinStunUrl(const std::string& url);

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

/** Offer edits: the application section's max-message-size, and the music track's section. */
void editApplicationSection(GstSDPMedia* media, std::size_t maxMessageSize);
void editTrackSection(GstSDPMessage* sdp, GstSDPMedia* media, const OpusTrackInit& track);

} // namespace detail

using namespace detail;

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

} // namespace qv::webrtc
