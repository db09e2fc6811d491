/*
 * Decides when a connection is over and takes it apart. Bus errors and the liveness check set
 * latched flags and leave the resulting state to recomputeState, which calls closeChannelsAfterEnd
 * on an end state. close() lets one caller do the work and runs teardown() on the loop thread
 * whenever that thread exists, while other callers wait for the result. teardown() drains and
 * closes channels while the pipeline still runs, then stops it and releases the objects. The
 * closedDelivered flag is shared by both ending paths, so a channel is told of its closing once.
 */
#include "PeerConnectionImpl.h"

// Ending a connection: channels closed once their queued messages are sent, then the pipeline torn down.

namespace qv::webrtc
{

// Works on a copy of the list so that the callbacks run without the mutex. A channel that never
// opened gets no closed callback, and once closing is set the notification is left to the end of
// teardown().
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

// Only errors matter here. An error from the SCTP encoder or decoder counts as a regular end and
// leads to Closed, while one from elsewhere leads to Failed.
void PeerConnection::Impl::onBusMessage(GstMessage* message)
{
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
        return;
    // The SCTP elements report the end of the association (the peer's shutdown or abort) as an
    // error; everything else that breaks the pipeline makes the connection fail.
    bool sctp = false;
    // A message can come from an object that is not an element, such as a pad, and that has no
    // factory to ask.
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

// Measures how long the peer has left traffic unanswered, where zero in unansweredSince means
// nothing is outstanding. With limits of, say, 5 s and 30 s, a silence of 8 s sets pathLost and
// shows as Disconnected, while 30 s makes the failure final. It applies only while webrtcbin
// itself reports CONNECTED.
void PeerConnection::Impl::checkLiveness()
{
    if (closing.load() || failedFinal || closedFinal || webrtcState != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
        return;
    const std::int64_t since = liveness->unansweredSince.load(std::memory_order_relaxed);
    const std::int64_t silent = since == 0 ? 0 : nowNs() - since;
    const auto toNs = [](std::chrono::milliseconds ms) { return std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count(); };
    if (since != 0 && silent >= toNs(config.failedAfter))
        failedFinal = true;
    // Worked out afresh on each pass, so an answer from the peer clears it and the state can go
    // back to Connected.
    pathLost = since != 0 && silent >= toNs(config.disconnectedAfter);
    recomputeState();
}

// Attaches onInboundPacket to the output of a nicesrc, the element through which ICE traffic
// enters the pipeline; other elements are ignored.
void PeerConnection::Impl::probeElement(GstElement* element)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || std::strcmp(GST_OBJECT_NAME(factory), "nicesrc") != 0)
        return;
    std::lock_guard lock(probeMutex);
    // Scans meet the same element more than once, and a second probe would report each of its
    // packets twice.
    if (!probed.insert(element).second)
        return;
    GstPad* pad = gst_element_get_static_pad(element, "src");
    if (!pad)
        return;
    // Packets may be pushed singly or as lists, so both kinds are watched. The probe holds
    // liveness as a raw pointer with no destroy function, so that object must outlive it.
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), &onInboundPacket,
                      liveness.get(), nullptr);
    gst_object_unref(pad);
}

// Searches recursively because the nicesrc elements sit in bins nested inside webrtcbin.
void PeerConnection::Impl::probeNiceSources()
{
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    for (;;)
    {
        const GstIteratorResult r = gst_iterator_next(it, &item);
        // The set of elements changed during the walk, so it starts over. Elements met again are
        // filtered out by probeElement.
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

// The first caller performs the teardown and later ones wait for closeDone. From another thread
// the work is sent to the loop thread and waited for; on the loop thread itself it runs directly.
void PeerConnection::Impl::close()
{
    if (closeStarted.exchange(true))
    {
        // Waiting here would block the very thread that has to finish the teardown.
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
        // The promise lives on this stack frame and the loop thread gets a pointer to it, so the
        // frame must not be left before the wait below returns.
        std::promise<void> finished;
        auto done = finished.get_future();
        {
            std::lock_guard lock(queueMutex);
            GSource* source = g_idle_source_new();
            // Runs ahead of default-priority sources already waiting in the context.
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
        // teardown() has asked the loop to quit, so the thread can end and be joined.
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
            // The iterator's value gives up its reference on reset, so one is taken to keep the
            // encoder for the polling below.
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
        // A channel counts as drained if it is closed, has queued nothing, or the encoder's count
        // has caught up. With 300 bytes queued and 240 reported the loop polls again; at 300 it
        // stops.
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

// The order matters: drain and close the channels while the pipeline can still send, stop the
// pipeline, then disconnect handlers and drop references. Final callbacks come after that, and the
// loop is told to quit last. Setting closing first makes new channels, tracks and offers fail.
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
        // Cleared only after drainSends, which skips channels that are not open and would
        // otherwise not wait for their data.
        const bool wasOpen = channel->open.exchange(false);
        GstWebRTCDataChannel* gst = nullptr;
        {
            // The extra reference keeps the object alive for the close call, which is made without
            // holding gstMutex.
            std::lock_guard lock(channel->gstMutex);
            if (channel->gst)
                gst = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel->gst));
        }
        if (!gst)
            continue;
        GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
        g_object_get(gst, "ready-state", &ready, nullptr);
        // Only channels closed by this call are waited for. If there are none, the predicate below
        // is true at once and no time is spent.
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

    // Stopping comes before the handlers and references go, because going to NULL ends the
    // streaming threads that could still be using them.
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
        // Cleared under gstMutex, so code that takes the same lock finds null instead of a
        // released element.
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
        // Queued closures hold a plain pointer to this object, so they are dropped unrun.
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
        // webrtc has no reference of its own to release here and is only reset along with the
        // pipeline.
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
    // If Closed was already reported through recomputeState, the callback is not repeated. A
    // Failed connection does still move on to Closed here.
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

} // namespace qv::webrtc
