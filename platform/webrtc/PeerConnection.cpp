/*
 * Public face of a WebRTC peer connection built on GStreamer, with the helpers it needs to check
 * the installation and normalise STUN URLs. Each public object holds a shared Impl and mostly
 * forwards to it. Sends run under gstMutex and need both a live GStreamer object and the open
 * flag; callbacks are swapped under callbackMutex, and descriptions are copied out under a third
 * mutex. A PeerConnection starts its Impl on construction and closes it on destruction.
 */
#include "PeerConnectionImpl.h"

namespace qv::webrtc
{

namespace detail
{

// Setting the lowest bit shifts the time by at most 1 ns and means the result can't be 0.
std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count() | 1;
}

// Takes ownership of text and frees it with g_free, so the caller must not use it again. Null
// gives an empty string.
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
    // The check runs once per process and its outcome is kept, so each later call throws the same
    // message. The lambda records the failure instead of throwing, because an exception leaving
    // call_once would make the next call run it all again.
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error))
        {
            failure = std::string("GStreamer could not start: ") + (error ? error->message : "unknown error");
            g_clear_error(&error);
            return;
        }
        // Initialisation succeeds even where plug-ins are absent, so each element is looked up by
        // name here. A found factory comes with a reference that has to be dropped.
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
        // An IPv6 literal contains colons itself, so the port is looked for only after the closing
        // bracket. The brackets stay part of the host.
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
    // The character list keeps out separators such as '/', '@' and '?', which would change the
    // meaning of the URL put together below.
    const bool hostOk = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
    // The order matters: with one to five digits established first, stoi can neither throw nor
    // overflow. "65536" passes the digit test and fails the range test; a trailing colon leaves an
    // empty port, which is refused.
    const bool portOk = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit)
                        && std::stoi(port) >= 1 && std::stoi(port) <= 65535;
    if (!hostOk || !portOk)
        throw Error("Invalid STUN server URL: " + url);
    return "stun://" + host + ":" + port;
}

} // namespace detail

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

// --- DataChannel ---------------------------------------------------------------------------

DataChannel::DataChannel(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
// Drops one reference to the Impl and does not close the channel, unlike the PeerConnection
// destructor, which calls close.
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
    // g_object_get writes through the pointer with the property's own width, so this variable must
    // stay a 64-bit guint64.
    guint64 amount = 0;
    g_object_get(impl->gst, "buffered-amount", &amount, nullptr);
    return std::size_t(amount);
}

bool DataChannel::sendText(std::string_view text)
{
    // The send call below takes a C string, so text with an embedded NUL would be cut short there;
    // it is refused instead. A message of exactly maxMessageSize passes.
    if (text.size() > impl->maxMessageSize || text.find('\0') != std::string_view::npos)
        return false;
    // A string_view need not end in NUL, so c_str() needs this copy. It is made before locking to
    // keep the allocation outside the mutex.
    const std::string copy(text);
    std::lock_guard lock(impl->gstMutex);
    if (!impl->gst || !impl->open.load())
        return false;
    GError* error = nullptr;
    const bool ok = gst_webrtc_data_channel_send_string_full(impl->gst, copy.c_str(), &error);
    g_clear_error(&error);
    if (ok)
    {
        // Counts only messages GStreamer accepted, in bytes; a failed send changes neither this
        // total nor liveness.
        impl->queuedBytes += copy.size();
        impl->liveness->sent();
    }
    return ok;
}

bool DataChannel::sendBinary(const void* data, std::size_t size)
{
    // An empty message is allowed, even with a null pointer; null with a non-zero size is not.
    if (size > impl->maxMessageSize || (size > 0 && !data))
        return false;
    std::lock_guard lock(impl->gstMutex);
    if (!impl->gst || !impl->open.load())
        return false;
    // g_bytes_new copies the data, so the caller may reuse its buffer on return. Our reference is
    // dropped whether or not the send succeeded.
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

// Only stores the callback, replacing an earlier one. It is not called from here if the channel is
// already open, so check isOpen after setting it.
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
    // Both handlers change under one lock hold, so code reading them under the same mutex can't
    // see a new one paired with an old one.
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
    // The top two bits of an RTP packet's first byte hold the version, which must be 2: 0x80 >> 6
    // is 2. Null is tested before that byte is read.
    if (!packet || size < kMinRtpPacket || size > kMaxRtpPacket || (static_cast<const std::uint8_t*>(packet)[0] >> 6) != 2)
        return false;
    std::lock_guard lock(impl->gstMutex);
    if (!impl->appsrc || !impl->open.load())
        return false;
    // With the queue full, the new packet is refused and the caller gets false, so a stalled
    // pipeline can't pile up audio without limit.
    if (gst_app_src_get_current_level_buffers(GST_APP_SRC(impl->appsrc)) >= kTrackQueuePackets)
        return false;
    // The packet is copied, so the caller keeps its memory. gst_app_src_push_buffer takes over the
    // buffer even when it fails, so it must not be unreferenced here.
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
        // A constructor that throws gets no destructor call, so whatever start had set up must be
        // closed here before the error goes on.
        impl->close();
        throw;
    }
}

PeerConnection::~PeerConnection()
{
    // Also runs after an explicit close(), so Impl::close has to tolerate being called twice.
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
    // Returns a copy made under the mutex, so a later change of the description doesn't reach the
    // caller's string.
    std::lock_guard lock(impl->mutex);
    return impl->localSdp;
}

std::optional<std::string> PeerConnection::remoteDescription() const
{
    std::lock_guard lock(impl->mutex);
    return impl->remoteSdp;
}

void PeerConnection::setRemoteDescription(const std::string& answerSdp) { impl->setRemoteDescription(answerSdp); }
// This and gatheringState are separate loads without the mutex, so two calls in a row may describe
// different moments.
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

// Clears this object's two callbacks only; data channels keep theirs until their own
// resetCallbacks is called.
void PeerConnection::resetCallbacks()
{
    std::lock_guard lock(impl->callbackMutex);
    impl->stateCallback = nullptr;
    impl->gatheringCallback = nullptr;
}

void PeerConnection::close() { impl->close(); }

} // namespace qv::webrtc
