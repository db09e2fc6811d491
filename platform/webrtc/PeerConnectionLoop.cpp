/*
 * Puts a private GLib main context, and one thread iterating it, behind each connection. start()
 * builds the pipeline, attaches the bus watch and the liveness timer to that context, and launches
 * the thread last. Signal handlers copy what they need and pass a closure to post(); drainQueue()
 * runs these in arrival order on the loop thread, where they cannot overlap with bus or timer
 * work. Two flags under queueMutex steer this: drainScheduled keeps at most one drain source
 * pending, and loopEnded turns later posts away.
 */
#include "PeerConnectionImpl.h"

// The connection's own GLib main loop and its queue of work, and the GStreamer signal handlers
// (any thread) that hand events to it.

namespace qv::webrtc
{

PeerConnection::Impl::~Impl()
{
    if (thread.joinable())
    {
        // The thread's closure holds a shared reference, so the last one may be dropped on the
        // loop thread itself. A thread cannot join itself, hence the detach.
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
    // Converted before any GLib or GStreamer object exists, so a rejected URL throws with nothing
    // to release.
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
    // Turns the floating reference into one this object owns. The bin takes webrtc's floating
    // reference in turn, so from here the pipeline keeps webrtc alive.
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
        // g_object_get returns a new reference: niceAgent keeps its own, while the one on ice is
        // dropped at once.
        g_object_get(ice, "agent", &niceAgent, nullptr);
        g_object_unref(ice);
    }
    if (!niceAgent)
        throw Error("webrtcbin has no libnice agent");
    g_object_set(niceAgent, "upnp", FALSE, "ice-tcp", FALSE, "keepalive-conncheck", TRUE, nullptr);
    // Naming a local address makes libnice gather on that address instead of on all interfaces, so
    // it has to happen before gathering starts.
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
    // The bus source calls its callback with the three-argument bus signature, not the one of
    // GSourceFunc, so the pointer is cast through a neutral function type.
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
    // ready lives on this stack frame and the thread uses it by reference, so wait here. On return
    // loopThreadId is set and onLoopThread() can be relied on.
    started.wait();
}

void PeerConnection::Impl::runLoop(std::promise<void>& ready)
{
    loopThreadId.store(std::this_thread::get_id());
    g_main_context_push_thread_default(context);
    ready.set_value();
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    // Setting loopEnded and clearing the queue under one lock means a concurrent post() is either
    // cleared here or refused, so no closure lingers holding its captures.
    std::lock_guard lock(queueMutex);
    loopEnded = true;
    queue.clear();
}

// Callable from any thread, also before the loop runs: the work then waits in the queue. Three
// posts in quick succession attach one source, and a single drain runs all three.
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
        // Idle sources default to a lower priority; at the default one, queued work is not starved
        // by busy bus or timer sources.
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
        // Taking the batch and clearing drainScheduled under the same lock lets closures run
        // unlocked and call post() themselves; such work gets a new source and runs after this
        // batch.
        batch.swap(self->queue);
        self->drainScheduled = false;
    }
    for (auto& fn : batch)
    {
        // Checked before each closure, because one of them may start the close; the rest of the
        // batch is then discarded.
        if (self->closing.load())
            break;
        fn();
    }
    return G_SOURCE_REMOVE;
}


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
    // Runs directly on the thread that adds the element instead of being posted, so probing does
    // not wait for the loop.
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
    // Here data is the Liveness object, not the connection. The work is one atomic store, cheap
    // enough to do per packet, and the packet passes on unchanged.
    static_cast<Liveness*>(data)->inbound();
    return GST_PAD_PROBE_OK;
}

void PeerConnection::Impl::onChannelOpen(GstWebRTCDataChannel*, gpointer data)
{
    auto* channel = static_cast<DataChannel::Impl*>(data);
    auto* self = channel->core;
    if (self->closing.load())
        return;
    // Set before the callback is queued, so the channel already counts as open when openCallback
    // runs.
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
        // The flag changes under closeMutex so that a thread testing it under that mutex before
        // waiting on closeCv cannot miss the wake-up.
        std::lock_guard lock(self->closeMutex);
        channel->gotClose.store(true);
        self->closeCv.notify_all();
    }
    self->post([channel] {
        // Both flags belong to the loop thread and need no lock. A channel that never opened
        // reports no close, and a repeated close signal reports nothing more.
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
    // The limit itself is allowed: with 32768, a text of 32768 bytes is delivered and one of 32769
    // is dropped before it is copied.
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
    // The bytes belong to the signal's caller, so they are copied before the handler returns. Null
    // bytes leave raw null and size 0, which gives an empty message that is still delivered.
    channel->core->post([channel, message = std::vector<std::uint8_t>(raw, raw + size)]() mutable {
        channel->invoke(&DataChannel::Impl::binaryCallback, std::move(message));
    });
}

} // namespace qv::webrtc
