/*
 * Sets up the local side of a WebRTC connection on webrtcbin. Channels and the single audio track
 * are registered first, and createOffer then closes that phase for good. The offer comes back
 * through promise callbacks, which hand further work to post(): applyOffer edits it and sets it
 * locally, and checkGathering publishes localSdp once ICE gathering is complete, which
 * setRemoteDescription requires. State changes meet in recomputeState, which combines webrtcbin's
 * state with latched end flags. mutex guards the lists and descriptions, while callbackMutex is
 * held during user callbacks, so the two are taken separately.
 */
#include "PeerConnectionImpl.h"

// Channels, the music track, the offer and the answer; gathering and connection state.

namespace qv::webrtc
{

// Asks webrtcbin for the channel first and builds the wrapper only if one is returned, so a
// refusal leaves nothing registered. The internal object goes into channels and the caller gets a
// handle sharing it, so dropping the handle does not end the channel. The lock is held throughout,
// which keeps createOffer from starting halfway through.
std::shared_ptr<DataChannel> PeerConnection::Impl::createDataChannel(const std::string& label, const DataChannelInit& init)
{
    std::lock_guard lock(mutex);
    if (closing.load())
        throw Error("The peer connection is closed");
    if (offerStarted)
        throw Error("Data channels must be created before the offer");

    // A negotiated channel is not announced in-band, so the peer must create its own with the same
    // id and matching options.
    GstStructure* options = gst_structure_new("application/data-channel", "negotiated", G_TYPE_BOOLEAN, TRUE, "id",
                                              G_TYPE_INT, int(init.id), "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE,
                                              "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
    // Without a limit the option is left out, and webrtcbin's default of reliable delivery
    // applies.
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
    // The reference returned by the signal is kept here and released by teardown().
    channel->gst = gst;
    // The handlers receive a raw pointer. It stays valid because channels holds shared ownership,
    // and teardown() later disconnects the handlers by this same pointer.
    g_signal_connect(gst, "on-open", G_CALLBACK(onChannelOpen), channel.get());
    g_signal_connect(gst, "on-close", G_CALLBACK(onChannelClose), channel.get());
    g_signal_connect(gst, "on-message-string", G_CALLBACK(onChannelString), channel.get());
    g_signal_connect(gst, "on-message-data", G_CALLBACK(onChannelData), channel.get());
    channels.push_back(channel);
    return std::shared_ptr<DataChannel>(new DataChannel(channel));
}

// Turns the track description into RTP caps, requests a webrtcbin sink pad with them, and feeds
// that pad from an appsrc that takes finished RTP packets. The pad request is what creates the
// transceiver, and so the audio section of the later offer. The media description is adjusted once
// more in applyOffer, using the init stored here.
std::shared_ptr<AudioTrack> PeerConnection::Impl::addTrack(const OpusTrackInit& init)
{
    std::lock_guard lock(mutex);
    if (closing.load())
        throw Error("The peer connection is closed");
    if (offerStarted)
        throw Error("Tracks must be added before the offer");
    if (!tracks.empty())
        throw Error("Only one track is supported");
    // 96 to 127 is the dynamic RTP payload range, so 111 passes while 95 and 128 are refused. The
    // mid must not be empty because it names the media section in the offer.
    if (init.mid.empty() || init.payloadType < 96 || init.payloadType > 127 || init.clockRate <= 0 || init.channels <= 0)
        throw Error("Invalid track description");

    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
                                        "OPUS", "clock-rate", G_TYPE_INT, init.clockRate, "payload", G_TYPE_INT,
                                        init.payloadType, "encoding-params", G_TYPE_STRING,
                                        std::to_string(init.channels).c_str(), "ssrc", G_TYPE_UINT, guint(init.ssrc),
                                        "a-mid", G_TYPE_STRING, init.mid.c_str(), nullptr);
    // The field name carries the extension id: with id 1 and a URI, the caps gain "extmap-1"
    // holding that URI.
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
    // Packets are stamped on arrival, and a push does not wait when the queue is full. Zero turns
    // off the byte and time limits, leaving the packet count as the only bound on the queue.
    g_object_set(appsrc, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "block", FALSE,
                 "max-buffers", guint64(kTrackQueuePackets), "max-bytes", guint64(0), "max-time", guint64(0), nullptr);
    // The bin takes over the floating reference of the new element, which is why a separate one is
    // taken further down for the track.
    gst_bin_add(GST_BIN(pipeline), appsrc);
    GstPad* src = gst_element_get_static_pad(appsrc, "src");
    const GstPadLinkReturn linked = gst_pad_link(src, sink);
    gst_object_unref(src);

    // Reading the property yields a new reference, dropped again after use. The direction and
    // codec have to be fixed before the offer is created, because the offer is generated from the
    // transceivers.
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    if (transceiver)
    {
        g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps, nullptr);
        gst_object_unref(transceiver);
    }
    // Setting a property the pad class lacks would only log a warning, so its presence is tested
    // first. editTrackSection writes the msid into the offer in either case.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
        g_object_set(sink, "msid", init.msid.c_str(), nullptr);
    gst_object_unref(sink);
    gst_caps_unref(caps);
    // Tested only after the pad and caps references are dropped, so this throw has neither of them
    // left to release.
    if (linked != GST_PAD_LINK_OK || !transceiver)
        throw Error("Could not link the audio track to webrtcbin");

    // The canonical name of our RTP source comes from the session's SDES items.
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK)
    {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        // rtpbin is a child of webrtcbin and puts these SDES items into its RTCP reports. An empty
        // cname leaves the value rtpbin chose itself.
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

    // An element added to a bin does not take on the bin's state by itself, so it is brought in
    // line here.
    gst_element_sync_state_with_parent(appsrc);

    auto track = std::make_shared<AudioTrack::Impl>();
    track->init = init;
    track->appsrc = appsrc; // owned by the pipeline; we keep a reference of our own
    gst_object_ref(appsrc);
    tracks.push_back(track);
    return std::shared_ptr<AudioTrack>(new AudioTrack(track));
}

// Only starts the work and returns; the result arrives in onOfferCreated. The lock covers just the
// check and the flag, since later steps such as applyOffer and recomputeState take the same mutex.
void PeerConnection::Impl::createOffer()
{
    {
        std::lock_guard lock(mutex);
        if (closing.load())
            throw Error("The peer connection is closed");
        if (offerStarted)
            throw Error("The offer was already created");
        // Set before anything can fail and not reset afterwards, so a connection gets one attempt
        // at an offer, and channels and tracks are refused from here on.
        offerStarted = true;
    }
    // Run before and after the start because the state change may add nicesrc elements.
    // probeElement skips those it has already handled, so the second pass adds no duplicate
    // probes.
    probeNiceSources();
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw Error("webrtcbin could not start");
    probeNiceSources();
    GstPromise* promise = gst_promise_new_with_change_func(&onOfferCreated, this, nullptr);
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
}

// Runs when the promise settles, so the wait below returns at once. It makes no decision about the
// offer: a missing one is posted as null, and applyOffer turns that into a failure.
void PeerConnection::Impl::onOfferCreated(GstPromise* promise, gpointer data)
{
    auto* self = static_cast<Impl*>(data);
    GstWebRTCSessionDescription* offer = nullptr;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
    {
        const GstStructure* reply = gst_promise_get_reply(promise);
        // This hands out a copy of the description, so it remains valid after the promise, which
        // owns the reply, is released.
        if (reply && gst_structure_has_field(reply, "offer"))
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    }
    gst_promise_unref(promise);
    // Shared ownership lets the posted closure be copied, and frees the description even if
    // teardown() clears the queue before the closure runs.
    std::shared_ptr<GstWebRTCSessionDescription> held(offer, [](GstWebRTCSessionDescription* d) {
        if (d)
            gst_webrtc_session_description_free(d);
    });
    self->post([self, held] { self->applyOffer(held.get()); });
}

// Rewrites the offer in place and then passes that same object to webrtcbin, so the local
// description carries the edits. A connection that is already closing is left alone, because
// teardown() is ending it.
void PeerConnection::Impl::applyOffer(GstWebRTCSessionDescription* offer)
{
    if (closing.load())
        return;
    if (!offer)
    {
        fail(); // webrtcbin could not create the offer
        return;
    }
    // A copy of the list lets the editing run without holding the mutex.
    std::vector<std::shared_ptr<AudioTrack::Impl>> trackList;
    {
        std::lock_guard lock(mutex);
        trackList = tracks;
    }
    for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i)
    {
        // The accessor returns a const pointer, but the section must be modified inside the
        // message, since a copy's changes would not reach webrtcbin.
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

// Both outcomes are posted instead of being handled on the thread that settled the promise. The
// error text serves only to tell success from failure.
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
    // Gathering may already have moved on before the description was readable, so the state is
    // looked at again now instead of waiting for another change.
    if (error.empty())
        self->post([self] { self->checkGathering(); });
    else
        self->post([self] { self->fail(); }); // webrtcbin refused our own offer
}

// Blocks the caller until webrtcbin accepts or refuses the answer, or until kRemoteDescriptionWait
// runs out, and reports each failure as an exception. localSdp is empty until checkGathering has
// seen gathering complete, so calling earlier throws.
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
    // Text can parse successfully and still contain no media line, so this is checked separately.
    if (gst_sdp_message_medias_len(message) == 0)
    {
        gst_sdp_message_free(message);
        throw Error("The session description has no media section");
    }
    // The description takes ownership of message, so from here on only answer is freed.
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);

    struct Waiter
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::string error;
    };
    // The caller and the promise each hold a share. If the wait times out and the caller leaves, a
    // late reply still writes into live memory, and the promise's destroy function drops the last
    // share.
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
            // done is changed under the lock that the waiting side uses for its predicate, so the
            // wakeup cannot be missed.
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
    // The predicate is tested before sleeping too, which covers a reply that arrived before the
    // wait began.
    if (!waiter->cv.wait_for(lock, kRemoteDescriptionWait, [&] { return waiter->done; }))
        throw Error("webrtcbin did not apply the remote description");
    if (!waiter->error.empty())
        throw Error(waiter->error);
    // Recorded only after success. After a refusal or timeout remoteApplied is still false, so
    // another call passes that check.
    std::lock_guard stateLock(mutex);
    remoteApplied = true;
    remoteSdp = sdp;
}

// Can be called repeatedly: it compares webrtcbin's gathering state with what was already
// reported, so each step is announced once.
void PeerConnection::Impl::checkGathering()
{
    GstWebRTCICEGatheringState g = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &g, nullptr);
    if (g == GST_WEBRTC_ICE_GATHERING_STATE_NEW)
        return;
    // Even if webrtcbin is already complete on the first look, InProgress is reported first, so
    // the callback sees New, InProgress and Complete in order.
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
        // Stored before Complete becomes visible and before the callback runs, so a handler
        // reacting to Complete finds the description. The mutex is released again before that
        // callback.
        std::lock_guard lock(mutex);
        localSdp = std::move(text);
    }
    gathering.store(GatheringState::Complete);
    std::lock_guard lock(callbackMutex);
    if (auto cb = gatheringCallback)
        cb(GatheringState::Complete);
}

// Failed and closed are latched in flags, which recomputeState consults before webrtcState, so a
// later report from webrtcbin cannot bring the connection back.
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

// Picks the state by priority: closed first, then failed, then webrtcbin's own state adjusted by
// pathLost. For example, CONNECTED with pathLost set gives Disconnected, and gives Connected again
// once pathLost clears. A failure arriving after Closed leaves it Closed.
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
    // An unchanged result ends here, so callers may recompute as often as they like without
    // repeating callbacks.
    if (next == state.load())
        return;
    state.store(next);

    // Disconnected keeps the track open because the connection can still return to Connected from
    // there.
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
    // Runs after the state callback, so the application learns of the end before it receives the
    // channels' closed callbacks.
    if (next == State::Failed || next == State::Closed)
        closeChannelsAfterEnd();
}

} // namespace qv::webrtc
