/*
 * Receives a phone's audio over UDP and writes it, in sequence and with gaps concealed, into a
 * shared-memory ring that a plug-in reads. A receive thread takes datagrams in batches, checks
 * their sender, token and generation, and passes the decoded samples through the jitter buffer
 * into the ring. Between reads it makes up for packets that would come too late for the playout.
 * One mutex guards the session state, which the receive thread shares with the callers of the
 * public methods. A session can start only with a bound socket and after initializeTransport has
 * created the ring.
 */
#include "livemic/LiveMicReceiver.h"

#include "support/LogText.h"
#include "support/NetAddress.h"
#include "support/TestTimings.h"
#include "livemic/LiveMicConcealTiming.h"
#include "livemic/LiveMicReadPacing.h"
#include "livemic/QvlpPacket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <iostream>
#include <limits>
#include <random>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr int kFallbackPort = 8081;
constexpr int kStaleWarningAllowance = 8;
constexpr int kIdleWaitMs = 100; // the receive loop's longest wait for a datagram
// Datagrams taken by one read, and reads in one wake-up at most (then the time-outs and the
// concealment deadlines are looked at again).
constexpr size_t kDatagramsPerRead = 32;
// Eight reads of 32 datagrams make at most 256 in one wake-up.
constexpr int kMostReadsPerWake = 8;
// While a plug-in plays, a gap waits as long as its playout lasts; the queue behind it is
// bounded all the same, whatever a sender sends (a second of packets at the shortest profile).
constexpr int kMostQueuedPackets = 100;

/** A session without a packet for this long has timed out (3 s; tests may shorten it). */
uint64_t packetTimeoutMs()
{
    // Looked up once, at the first call, and kept for the life of the process, so an override has
    // to be in place before then.
    static const auto value = testtimings::get("livePacketTimeout", std::chrono::milliseconds(3000));
    return static_cast<uint64_t>(value.count());
}

/** A session whose phone has not sent a heartbeat for this long has timed out (more than 8 s). */
uint64_t heartbeatTimeoutMs()
{
    // applyTimeouts compares this with >=, so 8001 lets a silence of exactly 8000 ms pass and ends
    // the session one millisecond later.
    static const auto value = testtimings::get("liveHeartbeatTimeout", std::chrono::milliseconds(8001));
    return static_cast<uint64_t>(value.count());
}

// Process-wide allowances of repeated warnings, shared by every session.
std::atomic<int> staleTokenWarnings { 0 };
std::atomic<int> staleGenerationWarnings { 0 };
std::atomic<int> foreignSenderWarnings { 0 };

// True for the first eight calls on a counter, as fetch_add returns the value from before the
// increment. The counters are not reset between sessions, so a later session may find its warnings
// used up. Relaxed order is enough, because no other data is published through them.
bool takeAllowance(std::atomic<int>& counter)
{
    return counter.fetch_add(1, std::memory_order_relaxed) < kStaleWarningAllowance;
}

// The steady clock does not jump when the wall clock is set. acceptPacket gets the same scale by
// dividing steadyNs by a million, so times from both can be compared.
uint64_t steadyMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint64_t steadyNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

/** The IPv4 address a session's datagrams must come from, in network order: 0 (none) unless
    `source` is a loopback, private or link-local address written as the socket names senders. */
in_addr_t allowedSenderAddress(const std::string& source)
{
    // The loopback test looks at the prefix alone, so text such as "127.x" gets past it and is
    // refused by inet_pton below.
    if (source.empty() || !(isPrivateOrLinkLocalIPv4(source) || source.rfind("127.", 0) == 0))
        return 0;
    in_addr address {};
    char canonical[INET_ADDRSTRLEN] = {};
    // The address is parsed, written back and compared with the text it came from, so another
    // spelling of the same address is refused.
    if (::inet_pton(AF_INET, source.c_str(), &address) != 1
        || ::inet_ntop(AF_INET, &address, canonical, sizeof canonical) == nullptr || source != canonical)
        return 0;
    return address.s_addr;
}

/** ms since `then`, 0 when it is unset or lies after now. */
uint64_t ageMs(uint64_t then, uint64_t now)
{
    // A time stamped by another thread or process can lie just after `now`. Without this check the
    // unsigned difference would wrap to an enormous age.
    return then != 0 && then <= now ? now - then : 0;
}

// Larger values stay at 2147483647 instead of turning negative.
int32_t clampToInt32(uint64_t value)
{
    return static_cast<int32_t>(std::min<uint64_t>(value, std::numeric_limits<int32_t>::max()));
}

struct LatencyProfile
{
    int packetMs, targetMs, minMs, maxMs, sharedMemoryTargetMs, pluginSafetyMs;
};

// A mode that matches none of the names, the empty one included, gets the last profile, so
// startSession does not refuse a session for its latency mode.
LatencyProfile profileFor(const std::string& mode)
{
    if (mode == "low")
        return { 10, 35, 20, 80, 15, 15 };
    if (mode == "remote")
        return { 20, 120, 80, 400, 25, 20 };
    if (mode == "stable")
        return { 30, 180, 100, 300, 50, 40 };
    return { 20, 80, 50, 160, 25, 20 };
}

// Copies at most kRouteBytes - 1 bytes and fills the rest with zeros, so the text in the ring is
// terminated and nothing remains of a longer route stored before. The copy is not atomic, which is
// why startSession makes it while activeFlag is 0.
void storeRoute(LiveMicIPC::SharedData& ring, const std::string& route)
{
    const size_t length = std::min(route.size(), LiveMicIPC::kRouteBytes - 1);
    std::memcpy(ring.activeRoute, route.data(), length);
    std::memset(ring.activeRoute + length, 0, LiveMicIPC::kRouteBytes - length);
}

// std::to_string prints six decimals, so -100.0f reads as "-100.000000".
std::string sixDecimals(float value)
{
    return std::to_string(static_cast<double>(value));
}
} // namespace

// Binds the socket, falling back to a fixed port, and starts the receive thread if that worked.
// The ring is not created here: until initializeTransport has done so, startSession returns -1.
LiveMicReceiver::LiveMicReceiver(juce::File ring) : ringFile(std::move(ring))
{
    // The generation starts at a random point so that a restarted engine never reuses the
    // numbers a phone or a plug-in still holds; the low 16 bits and the top two are zero.
    std::random_device device("/dev/urandom");
    const uint64_t a = device();
    const uint64_t b = device();
    // startSession adds one for each session, so the cleared low 16 bits leave room for 65535
    // sessions before a carry reaches the random part. As it adds one before the first session
    // too, a running session does not have generation 0, which in a packet stands for "not given".
    generation = ((a << 32) | (b & 0xFFFFFFFFu)) & 0x3FFFFFFFFFFF0000ull;

    socket = std::make_unique<juce::DatagramSocket>(false);
    // Port 0 lets the system choose a free port, which is then read back from the socket.
    if (socket->bindToPort(0))
    {
        udpPort = socket->getBoundPort();
        log("Permanent UDP socket bound to 0.0.0.0:" + std::to_string(udpPort));
    }
    else
    {
        udpPort = kFallbackPort;
        socket = std::make_unique<juce::DatagramSocket>(false);
        if (socket->bindToPort(kFallbackPort))
        {
            log("Permanent UDP socket bound to fallback port " + std::to_string(kFallbackPort));
        }
        else
        {
            log("ERROR: Could not bind permanent UDP socket!");
            socket.reset(); // no socket: sessions are refused instead of announcing a dead port
        }
    }

    if (socket != nullptr && udpPort >= 1)
    {
        // Set before the thread exists, as receiveLoop tests it first and would otherwise leave at
        // once.
        running = true;
        // The thread's first line belongs to construction: wait for it, so that it never
        // lands in the middle of what the owner writes next.
        std::promise<void> started;
        // The thread refers to the promise on this stack frame. receiveLoop must not touch it
        // after set_value, since wait() then returns and the promise goes out of scope.
        auto startedFuture = started.get_future();
        receiveThread = std::thread([this, &started] { receiveLoop(&started); });
        startedFuture.wait();
    }
}

LiveMicReceiver::~LiveMicReceiver()
{
    // Cleared before the wake-up below: a thread woken first could find the flag still set and go
    // round again.
    running = false;
    // Wakes the receive thread's wait; the socket is closed only once the thread is gone.
    if (socket != nullptr)
        ::shutdown(socket->getRawSocketHandle(), SHUT_RDWR);
    if (receiveThread.joinable())
        receiveThread.join();
    if (socket != nullptr)
        socket->shutdown();
    // Clears activeFlag in the ring, so a plug-in that still has it mapped finds no active session
    // once the engine is gone.
    stopSession("engine", "shutdown");
}

void LiveMicReceiver::setLogCallback(std::function<void(const std::string&)> callback)
{
    // The callback runs with logMutex held, and often with the session mutex as well (startSession
    // and stopSession log that way). It must therefore not log or call a locking method of this
    // class in return, or it would deadlock. An empty callback sends the lines to stdout again.
    std::lock_guard<std::mutex> lock(logMutex);
    logCallback = std::move(callback);
}

void LiveMicReceiver::log(const std::string& line)
{
    // Where both locks are held, the session mutex is taken first and logMutex second. Taking them
    // the other way round anywhere could deadlock.
    std::lock_guard<std::mutex> lock(logMutex);
    if (logCallback)
        logCallback(line);
    else
        std::cout << "[LiveMicReceiver] " << line << std::endl;
}

// ---- the ring ----------------------------------------------------------------------------

void LiveMicReceiver::initializeTransport()
{
    // May be called again: with a ring in place it returns at once, and after a failure it makes a
    // new attempt. `shared` is set only when the ring was created, and the other methods read null
    // as "no ring".
    std::lock_guard<std::mutex> lock(mutex);
    if (shared != nullptr)
        return;
    const std::string path = ringFile.getFullPathName().toStdString();
    const livemic::RingCreation made = livemic::createRing(path, generation, ringMapping);
    if (made == livemic::RingCreation::notMapped)
        log("ERROR: Failed to map shared memory!");
    if (made != livemic::RingCreation::created)
        return;
    shared = static_cast<LiveMicIPC::SharedData*>(ringMapping.data());
    log("Shared memory initialized: " + path + " (" + std::to_string(LiveMicIPC::kFileSize) + " bytes, version "
        + std::to_string(LiveMicIPC::kVersion) + ")");
}

// Frames written and not yet read. A read index ahead of the write index counts as an empty ring,
// because the unsigned difference would otherwise wrap to a huge fill.
uint64_t LiveMicReceiver::ringFill() const
{
    if (shared == nullptr)
        return 0;
    const uint64_t w = shared->writeIndex.load(std::memory_order_acquire);
    const uint64_t r = shared->readIndex.load(std::memory_order_acquire);
    return r > w ? 0 : w - r;
}

// ---- sessions ---------------------------------------------------------------------------

void LiveMicReceiver::configureLatencyProfile(const std::string& mode)
{
    // Needs status.sampleRate to be set already. For "low" at 48000 Hz, frameSamples is 10 * 48000
    // / 1000 = 480, targetSamples 1680, targetPackets 35 / 10 = 3 (rounded down) and maxPackets 80
    // / 10 = 8.
    const LatencyProfile p = profileFor(mode);
    const int sr = status.sampleRate;
    status.packetDurationMs = p.packetMs;
    status.jitterBufferTargetMs = p.targetMs;
    status.jitterBufferMinMs = p.minMs;
    status.jitterBufferMaxMs = p.maxMs;
    status.sharedMemoryTargetMs = p.sharedMemoryTargetMs;
    status.pluginSafetyBufferMs = p.pluginSafetyMs;
    frameSamples = std::max(1, p.packetMs * sr / 1000);
    targetSamples = std::max(frameSamples, p.targetMs * sr / 1000);
    targetPackets = p.targetMs / p.packetMs;
    maxPackets = std::max(p.maxMs / p.packetMs, targetPackets + 1);
    // The sum of the profile's parts, 35 + 15 + 15 + 10 = 75 ms for "low". getStatus replaces it
    // in its copy while a session is streaming.
    status.estimatedLatencyMs = p.targetMs + p.pluginSafetyMs + p.sharedMemoryTargetMs + p.packetMs;
}

int LiveMicReceiver::startSession(const std::string& sessionId, int sampleRate, int channels, int bitDepth,
                                  const std::string& latencyMode, const std::string& activeRoute,
                                  const std::string& source)
{
    // Replaces whatever session is running and returns the UDP port the phone has to send to. When
    // the format is not 48 kHz mono at 16 or 24 bits, or the socket or the ring is not there, it
    // returns -1 and the running session goes on unchanged.
    std::lock_guard<std::mutex> lock(mutex);
    if (socket == nullptr || udpPort < 1 || (bitDepth != 16 && bitDepth != 24) || channels != 1
        || sampleRate != 48000 || shared == nullptr)
        return -1;

    // Packets that still carry the number of an earlier session are turned away by acceptPacket
    // from here on.
    generation += 1;
    const uint64_t now = steadyMs();

    status.sampleRate = 48000;
    status.channels = 1;
    status.bitDepth = bitDepth;
    status.latencyMode = latencyMode;
    status.activeRoute = activeRoute;
    status.sessionId = sessionId;
    status.generation = generation;
    status.isStreaming = status.active = true;
    status.state = "starting";
    status.startedBy = "android";
    status.stoppedBy.clear();
    status.stopReason.clear();
    status.updatedAtMs = now;
    status.lastPacketAtMs = 0;
    // No packet has come yet, so applyTimeouts counts the packet timeout from sessionStartMs. Both
    // times have to start at now, or the new session could be timed out on the first look.
    sessionStartMs = status.lastHeartbeatMs = now;
    status.ringBufferFillMs = status.jitterBufferFillMs = status.sharedMemoryFillMs = 0;
    status.pluginBufferFillMs = 0;
    status.packetsReceived = status.packetsLost = 0;
    status.packetLossPercent = 0.0f;
    status.jitterMs = 0;
    status.lastPacketAgeMs = 0;
    status.lastReadAgeMs = 0;
    status.bytesReceived = status.framesWritten = status.framesRead = 0;
    status.underrunCount = status.overrunCount = status.lateBufferDropCount = 0;
    status.packetReceivedTimestampNs = status.sharedMemoryWriteTimestampNs = 0;
    status.androidCaptureTimestampNs = status.androidPacketCreatedTimestampNs = status.androidPacketSentTimestampNs = 0;
    status.currentLevelDb = status.currentRmsDb = -100.0f;
    status.udpPort = udpPort;
    // Zero means "no packet yet": the pause since the last session's final packet must not enter
    // the jitter estimate as an interval.
    lastArrivalNs = 0;
    jitterEstimateMs = 0.0;

    // Has to follow the sample rate and precede the lines below, which use the packet duration and
    // the frame counts worked out here.
    configureLatencyProfile(latencyMode);

    lastSeq = 0;
    jitterBuffer.reset();
    concealer.reset();
    latency.reset(status.packetDurationMs);
    concealBudget.reset(steadyNs());
    readLateness.reset();
    wakeLateness.reset();
    // Until a packet shows its real length, a lost one is taken to be as long as the profile's.
    lastPacketFrames = static_cast<size_t>(frameSamples);
    skippedPackets = 0;
    // The first 16 bytes of the id, or the whole of a shorter one, are the token that acceptPacket
    // expects in each packet.
    sessionToken = sessionId.substr(0, std::min<size_t>(16, sessionId.size()));
    packetSource = source;
    // A source that is not accepted gives 0. The session starts all the same, but senderAllowed
    // then turns away each datagram, so it times out unless packets come through processPacket.
    packetSourceAddress = allowedSenderAddress(source);

    auto& ring = *shared;
    constexpr auto rel = std::memory_order_release;
    // The flag goes down before the other fields change and comes up again as the last store. As
    // the stores use release order, a reader that loads the 1 with acquire order also sees the new
    // generation, the format and the zeroed indices.
    ring.activeFlag.store(0, rel);
    ring.generation.store(generation, rel);
    ring.sampleRate.store(48000, rel);
    ring.channels.store(1, rel);
    ring.packetDurationMs.store(static_cast<uint32_t>(status.packetDurationMs), rel);
    ring.targetFrames.store(static_cast<uint32_t>(targetSamples), rel);
    // 48 frames make a millisecond at 48 kHz, so the 15 ms of "low" become 720 frames.
    ring.pluginSafetyFrames.store(static_cast<uint32_t>(status.pluginSafetyBufferMs * 48), rel);
    storeRoute(ring, activeRoute);
    // With both indices back at 0 the ring counts as empty, and audio left over from an earlier
    // session is not played.
    for (auto* field : { &ring.writeIndex, &ring.readIndex, &ring.droppedFrames, &ring.overrunCount,
                         &ring.underrunCount, &ring.framesWritten, &ring.framesRead, &ring.packetsReceived,
                         &ring.bytesReceived })
        field->store(0, rel);
    ring.currentRmsDb.store(-100.0f, rel);
    ring.lastWriteMs.store(0, rel);
    ring.pluginBufferFillMs.store(0, rel);
    ring.hostBlockSize.store(0, rel);
    ring.hostSampleRate.store(48000, rel);
    for (auto* field : { &ring.latencyTrimCount, &ring.lastReadMs, &ring.sharedMemoryWriteTimestampNs,
                         &ring.packetReceivedTimestampNs, &ring.androidCaptureTimestampNs,
                         &ring.androidPacketCreatedTimestampNs, &ring.androidPacketSentTimestampNs })
        field->store(0, rel);
    ring.activeFlag.store(1, rel);

    log("Session started: sampleRate=48000 mode=" + logSafe(latencyMode) + " generation=" + std::to_string(generation)
        + " udpPort=" + std::to_string(udpPort));
    return udpPort;
}

void LiveMicReceiver::heartbeat(const std::string& sessionId, uint64_t sessionGeneration, const std::string&)
{
    // Both the id and the generation must match, so a delayed heartbeat of an earlier session does
    // not keep this one alive. A session that has timed out is no longer streaming and cannot be
    // revived here; that takes a new startSession.
    std::lock_guard<std::mutex> lock(mutex);
    if (!status.isStreaming)
        return;
    if (!sessionId.empty() && sessionId == status.sessionId && sessionGeneration != 0
        && sessionGeneration == generation)
        status.lastHeartbeatMs = status.updatedAtMs = steadyMs();
}

void LiveMicReceiver::stopSession(const std::string& stoppedBy, const std::string& stopReason)
{
    // Takes no session id and ends whichever session is current. With none running it still
    // records who stopped it and why, in place of an earlier "timed_out", and only leaves out the
    // log line.
    std::lock_guard<std::mutex> lock(mutex);
    if (status.isStreaming)
    {
        status.isStreaming = false;
        status.active = false;
        log("Session stopped.");
    }
    else
    {
        status.active = false;
    }
    status.state = "stopped";
    status.stoppedBy = stoppedBy;
    status.stopReason = stopReason;
    status.updatedAtMs = steadyMs();
    // Packets still waiting for a gap are dropped, not written. Audio already in the ring stays
    // there, and the cleared activeFlag below tells a reader that the session is over.
    jitterBuffer.clear();
    skippedPackets = 0;
    status.currentLevelDb = status.currentRmsDb = -100.0f;
    status.ringBufferFillMs = status.jitterBufferFillMs = status.jitterMs = status.lastPacketAgeMs = 0;
    lastArrivalNs = 0;
    jitterEstimateMs = 0.0;
    packetSource.clear();
    packetSourceAddress = 0;

    if (shared != nullptr)
    {
        shared->activeFlag.store(0, std::memory_order_release);
        shared->currentRmsDb.store(-100.0f, std::memory_order_release);
        shared->pluginBufferFillMs.store(0, std::memory_order_release);
    }
}

uint64_t LiveMicReceiver::getSessionGeneration()
{
    // Before the first session this is the random starting value.
    std::lock_guard<std::mutex> lock(mutex);
    return generation;
}

// The caller holds the mutex and reads the clock only after taking it. `now` is then no earlier
// than the times stored under the same lock, and the unsigned differences below cannot wrap.
void LiveMicReceiver::applyTimeouts(uint64_t now)
{
    if (!status.active)
        return;
    const uint64_t reference = status.lastPacketAtMs != 0 ? status.lastPacketAtMs : sessionStartMs;
    const char* reason = nullptr;
    // When both limits have passed, the packet timeout is the reason reported.
    if (now - reference > packetTimeoutMs())
        reason = "packet_timeout";
    else if (now - status.lastHeartbeatMs >= heartbeatTimeoutMs())
        reason = "heartbeat_timeout";
    if (reason == nullptr)
        return;

    // Unlike stopSession, this leaves the levels and the jitter buffer as they were. Clearing
    // isStreaming is what keeps further packets and heartbeats out.
    status.isStreaming = status.active = false;
    status.state = "timed_out";
    status.stoppedBy = "engine";
    status.stopReason = reason;
    status.updatedAtMs = now;
    if (shared != nullptr)
        shared->activeFlag.store(0, std::memory_order_release);
}

LiveMicStatus LiveMicReceiver::getStatus()
{
    // More than a getter: it may time the session out and cut back the ring. The ring's values go
    // into a copy, so the receive thread's own counters in `status` are not overwritten.
    std::lock_guard<std::mutex> lock(mutex);
    const uint64_t now = steadyMs();
    applyTimeouts(now);
    LiveMicStatus copy = status;

    if (shared != nullptr)
    {
        copy.ipcVersion = shared->version;
        copy.ipcExpectedVersion = LiveMicIPC::kVersion;
        copy.ipcFileSize = copy.ipcExpectedSize = LiveMicIPC::kFileSize;
        copy.ipcValid = std::memcmp(shared->magic, LiveMicIPC::kMagic, 4) == 0 && shared->version == LiveMicIPC::kVersion;
    }

    // Without a running session the counters are those last kept in `status`, and the ring's are
    // not read.
    if (!copy.isStreaming)
    {
        copy.active = false;
        return copy;
    }

    if (shared != nullptr)
    {
        auto& ring = *shared;
        const uint64_t lastWrite = ring.lastWriteMs.load(std::memory_order_acquire);
        const uint64_t writeAge = ageMs(lastWrite, now);
        copy.lastPacketAgeMs = clampToInt32(writeAge);
        copy.lastPacketAtMs = lastWrite;
        const uint64_t lastRead = ring.lastReadMs.load(std::memory_order_acquire);
        copy.lastReadAgeMs = ageMs(lastRead, now);
        copy.pluginReadActive = livemic::pluginIsReading(lastRead, now);

        // Measured from the last write, unlike in applyTimeouts: a packet that is late or has no
        // samples renews status.lastPacketAtMs but not lastWriteMs, so this limit can pass first.
        if (lastWrite != 0 && writeAge > packetTimeoutMs())
        {
            copy.isStreaming = copy.active = false;
            copy.state = "timed_out";
            copy.stopReason = "packet_timeout";
            ring.activeFlag.store(0, std::memory_order_release);
        }

        // Nobody reads the ring: cut it back so that a plug-in that starts reading later does
        // not begin a second behind.
        const auto sr = static_cast<uint64_t>(copy.sampleRate);
        // With the default profile, keep is max(960, 48000 * 25 / 1000) = 1200 frames and slack is
        // 960. The ring is cut once it holds more than 2160 frames (45 ms), and then back to 1200
        // (25 ms). The slack spares it a cut for each packet that goes slightly over.
        const uint64_t keep = std::max<uint64_t>(static_cast<uint64_t>(frameSamples),
                                                 sr * static_cast<uint64_t>(copy.sharedMemoryTargetMs) / 1000);
        const uint64_t slack = std::max<uint64_t>(static_cast<uint64_t>(frameSamples), sr / 50);
        const uint64_t w = ring.writeIndex.load(std::memory_order_acquire);
        const uint64_t r = ring.readIndex.load(std::memory_order_acquire);
        uint64_t fill = r > w ? 0 : w - r;
        // Moving readIndex under a plug-in that is playing would make its audio jump, so the cut
        // is made only when none is seen reading.
        if (!(copy.ipcValid && copy.pluginReadActive) && fill > keep + slack && w > keep)
        {
            ring.readIndex.store(w - keep, std::memory_order_release);
            ring.latencyTrimCount.fetch_add(1, std::memory_order_relaxed);
            fill = keep;
        }

        const auto fillMs = clampToInt32(fill * 1000 / sr);
        copy.ringBufferFillMs = copy.sharedMemoryFillMs = fillMs;
        copy.jitterBufferFillMs = std::min(copy.jitterBufferMaxMs, fillMs);
        copy.pluginBufferFillMs = clampToInt32(ring.pluginBufferFillMs.load(std::memory_order_acquire));
        copy.framesWritten = ring.framesWritten.load(std::memory_order_acquire);
        copy.framesRead = ring.framesRead.load(std::memory_order_relaxed);
        copy.bytesReceived = ring.bytesReceived.load(std::memory_order_relaxed);
        copy.currentRmsDb = ring.currentRmsDb.load(std::memory_order_acquire);
        copy.underrunCount = ring.underrunCount.load(std::memory_order_relaxed);
        copy.overrunCount = ring.overrunCount.load(std::memory_order_relaxed);
        copy.lateBufferDropCount = ring.latencyTrimCount.load(std::memory_order_relaxed);
        copy.generation = ring.generation.load(std::memory_order_acquire);
        copy.packetReceivedTimestampNs = ring.packetReceivedTimestampNs.load(std::memory_order_relaxed);
        copy.sharedMemoryWriteTimestampNs = ring.sharedMemoryWriteTimestampNs.load(std::memory_order_acquire);
        copy.androidCaptureTimestampNs = ring.androidCaptureTimestampNs.load(std::memory_order_relaxed);
        copy.androidPacketCreatedTimestampNs = ring.androidPacketCreatedTimestampNs.load(std::memory_order_relaxed);
        copy.androidPacketSentTimestampNs = ring.androidPacketSentTimestampNs.load(std::memory_order_relaxed);
    }

    // The result is a fraction from 0 to 1: 5 lost and 95 received give 0.05. The sum is made in
    // 64 bits because both counts may be near the int32 limit.
    const int64_t counted = static_cast<int64_t>(copy.packetsReceived) + copy.packetsLost;
    if (counted >= 1)
        copy.packetLossPercent = static_cast<float>(static_cast<double>(copy.packetsLost) / static_cast<double>(counted));
    copy.jitterMs = static_cast<int32_t>(std::lround(jitterEstimateMs));
    if (const auto measured = latency.ms())
    {
        copy.estimatedLatencyMs = *measured;
    }
    else
    {
        // Nothing measured yet: the host's block and the audio queued in the ring (which
        // already holds the packets written so far); with nothing queued yet, the jitter
        // target, which the plug-in buffers ahead of each packet once it plays.
        int32_t hostMs = 0;
        if (shared != nullptr)
        {
            // A block of 512 frames at 48000 Hz adds 10 ms. With nothing queued, the default
            // profile's target of 80 ms then makes an estimate of 90 ms.
            const uint32_t block = shared->hostBlockSize.load(std::memory_order_acquire);
            const uint32_t rate = shared->hostSampleRate.load(std::memory_order_acquire);
            if (block != 0 && rate != 0)
                hostMs = clampToInt32(static_cast<uint64_t>(block) * 1000 / rate);
        }
        int64_t queued = std::max(copy.sharedMemoryFillMs, copy.pluginBufferFillMs);
        if (queued == 0)
            queued = copy.jitterBufferTargetMs;
        copy.estimatedLatencyMs = static_cast<int32_t>(std::min<int64_t>(hostMs + queued, std::numeric_limits<int32_t>::max()));
    }
    return copy;
}

// ---- packets ------------------------------------------------------------------------------

void LiveMicReceiver::receiveLoop(std::promise<void>* started)
{
    log("Receive thread started, waiting for UDP packets on port " + std::to_string(udpPort));
    started->set_value();
    if (socket == nullptr)
        return;
    const int fd = socket->getRawSocketHandle();
    LiveMicDatagramBatch batch(kDatagramsPerRead);
    LiveMicReadPacing pacing;
    // Each round checks the time-outs and concealment under the lock, waits without it so that
    // other callers can get in, and then reads. With no deadline nearer, the wait is kIdleWaitMs,
    // so a silent socket still gets its time-outs checked.
    while (running.load())
    {
        int waitMs = kIdleWaitMs;
        {
            std::lock_guard<std::mutex> lock(mutex);
            applyTimeouts(steadyMs());
            // At least 1 ms, since a wait of 0 would make poll return at once and the loop spin.
            waitMs = std::max(1, serviceConcealment());
        }
        const uint64_t waitFrom = steadyNs();
        const uint64_t waitNs = static_cast<uint64_t>(waitMs) * 1'000'000;
        if (const uint64_t gatherNs = pacing.nsUntilNextRead(waitFrom); gatherNs > 0)
        {
            // A sender this fast is read in batches: its datagrams gather in the socket's
            // buffer meanwhile, but no concealment deadline is passed for them.
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(gatherNs, waitNs)));
            if (waitNs < gatherNs)
                noteWakeLateness(waitFrom + waitNs);
        }
        else
        {
            pollfd ready { fd, POLLIN, 0 };
            const int polled = ::poll(&ready, 1, waitMs);
            if (polled == 0)
                noteWakeLateness(waitFrom + waitNs);
            // A timeout, or an error such as an interrupting signal, goes back to the top, where
            // `running` and the deadlines are looked at before the next wait.
            if (polled != 1)
                continue;
        }
        // Every datagram waiting now, up to a bound, a batch to each read and one lock to
        // each batch.
        size_t taken = 0;
        for (int reads = 0; reads < kMostReadsPerWake && running.load(std::memory_order_relaxed); ++reads)
        {
            const size_t got = batch.read(fd);
            taken += got;
            if (got > 0)
                processDatagrams(batch);
            // A batch that was not filled means the socket had run empty, so another read would
            // most likely find nothing.
            if (got < batch.capacity())
                break;
        }
        // Told once per wake-up with the sum of its batches, so a fast sender's rate is judged on
        // everything taken.
        pacing.read(taken, steadyNs());
    }
    log("Receive thread exiting.");
}

void LiveMicReceiver::noteWakeLateness(uint64_t askedNs)
{
    // A wait that ran its course: how much later than asked it ended is time a concealment
    // deadline must leave on a machine this busy.
    const uint64_t now = steadyNs();
    if (now <= askedNs)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    // Noted in microseconds, so a wake-up 2.5 ms late counts as 2500. The cap of 50 ms limits what
    // a single very long stall can add. reader() hands the resulting figure to the playout
    // deadline.
    wakeLateness.show(static_cast<double>(std::min<uint64_t>(now - askedNs, 50'000'000)) / 1000.0, now);
}

bool LiveMicReceiver::senderAllowed(const sockaddr_in& sender) const
{
    // Only the phone that asked for the session may feed it, and never from outside the
    // loopback, private and link-local ranges.
    return packetSourceAddress != 0 && sender.sin_family == AF_INET && sender.sin_addr.s_addr == packetSourceAddress;
}

void LiveMicReceiver::processDatagrams(const LiveMicDatagramBatch& batch)
{
    // The lock is held over the whole batch, except while acceptPacket logs a header it could not
    // parse. The session may end in that moment, so isStreaming is tested again for each datagram.
    std::unique_lock<std::mutex> lock(mutex);
    for (size_t i = 0; i < batch.size() && status.isStreaming; ++i)
    {
        const sockaddr_in& from = batch.from(i);
        // An address that is shorter or of another family holds no IPv4 sender to compare.
        if (batch.length(i) == 0 || batch.fromLength(i) < sizeof from || from.sin_family != AF_INET)
            continue;
        if (!senderAllowed(from))
        {
            char sender[INET_ADDRSTRLEN] = {};
            // The allowance keeps a stream of foreign datagrams from filling the log.
            if (takeAllowance(foreignSenderWarnings) && ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender))
                log("WARNING: Ignoring Live Mic UDP packet from unexpected sender " + std::string(sender));
            continue;
        }
        acceptPacket(lock, batch.data(i), static_cast<int>(batch.length(i)));
    }
}

void LiveMicReceiver::processPacket(const uint8_t* data, int length)
{
    // Does not look at the sender, which processDatagrams checks on its own path. The token, the
    // generation and the running session are still checked.
    std::unique_lock<std::mutex> lock(mutex);
    acceptPacket(lock, data, length);
}

// Called with the lock held and returns with it held, though it is let go for a moment to log a
// header that does not parse. A packet refused for its token or generation leaves the timing and
// the counters untouched, because those are updated only after the checks.
void LiveMicReceiver::acceptPacket(std::unique_lock<std::mutex>& lock, const uint8_t* data, int length)
{
    // A null pointer, or a length of zero or less, is passed on as 0 bytes.
    const size_t bytes = length > 0 && data != nullptr ? static_cast<size_t>(length) : 0;
    qvlp::Header header;
    std::string warning;
    if (!qvlp::parseHeader(data, bytes, header, warning))
    {
        // A negative length reads as its own value in the warning.
        if (length < 0)
            warning = "WARNING: Packet too small (" + std::to_string(length) + " bytes), need 39 min";
        // Written without the lock, which the status route waits for.
        lock.unlock();
        log(warning);
        lock.lock();
        return;
    }

    // processPacket comes here without having looked at the session, so the check cannot be left
    // to processDatagrams.
    if (!status.isStreaming)
        return;
    if (header.token != sessionToken)
    {
        if (takeAllowance(staleTokenWarnings))
            log("Ignoring stale Live Mic UDP packet: seq=" + std::to_string(header.seq));
        return;
    }
    // A packet with generation 0 names none and is accepted on its token alone.
    if (header.generation != 0 && header.generation != generation)
    {
        if (takeAllowance(staleGenerationWarnings))
            log("Ignoring stale Live Mic UDP generation: packet=" + std::to_string(header.generation)
                + " active=" + std::to_string(generation));
        return;
    }

    const uint64_t arrival = steadyNs();
    if (lastArrivalNs != 0)
    {
        const double interval = static_cast<double>(arrival - lastArrivalNs) / 1e6;
        // A running average, with a weight of 1/16, of how far each interval lies from the packet
        // duration. With 20 ms packets, a first interval of 36 ms is 16 ms off and moves the
        // estimate from 0 to 1 ms.
        jitterEstimateMs += (std::fabs(interval - status.packetDurationMs) - jitterEstimateMs) * 0.0625;
    }
    lastArrivalNs = arrival;
    const uint64_t nowMs = arrival / 1000000;
    status.state = "streaming";
    status.active = true;
    // Stamped before the payload is decoded or placed, so even a packet that turns out late or
    // empty holds off the packet timeout.
    status.updatedAtMs = status.lastPacketAtMs = nowMs;
    status.packetReceivedTimestampNs = arrival;
    status.androidCaptureTimestampNs = header.captureTimestampNs;
    status.androidPacketCreatedTimestampNs = header.createdTimestampNs;
    status.androidPacketSentTimestampNs = header.sentTimestampNs;
    if (shared != nullptr)
    {
        shared->packetsReceived.fetch_add(1, std::memory_order_relaxed);
        shared->bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
        shared->packetReceivedTimestampNs.store(arrival, std::memory_order_relaxed);
        shared->androidCaptureTimestampNs.store(header.captureTimestampNs, std::memory_order_relaxed);
        shared->androidPacketCreatedTimestampNs.store(header.createdTimestampNs, std::memory_order_relaxed);
        shared->androidPacketSentTimestampNs.store(header.sentTimestampNs, std::memory_order_relaxed);
    }

    // Relies on parseHeader having succeeded: an offset beyond `bytes` would make this difference
    // wrap.
    const size_t payloadBytes = bytes - header.payloadOffset;
    std::vector<float> samples;
    if (!qvlp::decodePayload(header.format, data + header.payloadOffset, payloadBytes, samples))
    {
        log("WARNING: Unsupported packet format " + std::to_string(header.format));
        return;
    }
    if (samples.empty())
        return;

    // Taken now because insert is given the samples by move.
    const size_t count = samples.size();
    // Packets given up on are lost once a later packet shows that the stream went on.
    confirmSkipped();
    if (jitterBuffer.insert(header.seq, std::move(samples), arrival) == LiveMicJitterBuffer::Insert::late)
    {
        if (shared != nullptr)
            shared->droppedFrames.fetch_add(count, std::memory_order_relaxed);
        return;
    }
    // lastQueued() stands for this packet only right after its successful insert. The call has to
    // precede the drain, because latency.written measures the transit against what is recorded
    // here.
    latency.arrived(jitterBuffer.lastQueued(), arrival);
    lastPacketFrames = count;
    lastSeq = header.seq;
    // Stops at the int32 limit, where one more would overflow.
    if (status.packetsReceived < std::numeric_limits<int32_t>::max())
        status.packetsReceived += 1;
    status.bytesReceived += bytes;
    drainJitterBuffer();

    // Stamped even when the packet is still waiting behind a gap and the drain wrote no audio.
    if (shared != nullptr)
        shared->lastWriteMs.store(steadyMs(), std::memory_order_release);
    const auto fillMs = clampToInt32(ringFill() * 1000 / static_cast<uint64_t>(status.sampleRate));
    status.ringBufferFillMs = status.jitterBufferFillMs = fillMs;
    status.jitterMs = static_cast<int32_t>(std::lround(jitterEstimateMs));

    if (status.packetsReceived <= 3)
        log("Packet #" + std::to_string(status.packetsReceived) + ": seq=" + std::to_string(header.seq)
            + " format=" + std::to_string(header.format) + " payload=" + std::to_string(payloadBytes) + "B"
            + " level=" + sixDecimals(status.currentLevelDb) + "dB" + " rms=" + sixDecimals(status.currentRmsDb)
            + "dB" + " generation=" + std::to_string(generation));
}

// An empty result means that no plug-in is playing. Both drainJitterBuffer and serviceConcealment
// rely on that to choose between a playout deadline and a plain wait.
std::optional<livemic::ReaderState> LiveMicReceiver::reader()
{
    if (shared == nullptr)
        return std::nullopt;
    const uint64_t now = steadyNs();
    return livemic::readerState(*shared, now, &readLateness, static_cast<int64_t>(wakeLateness.at(now)));
}

// With frameSamples at 480, a last packet of 48 frames gives 48 and one of 2000 gives 480.
// configureLatencyProfile keeps frameSamples at 1 or more, which the clamp's bounds need.
int LiveMicReceiver::concealUnit() const
{
    // A lost packet held what its neighbours hold (the profile's packet for a phone); a
    // sender of far shorter packets gets no more made up for each than it sent.
    return static_cast<int>(std::clamp<size_t>(lastPacketFrames, 1, static_cast<size_t>(frameSamples)));
}

void LiveMicReceiver::drainJitterBuffer()
{
    // While a plug-in plays the ring, a gap waits for as long as its playout goes on without
    // the packet, and no longer; with none playing, nothing runs short and a gap waits for
    // the profile's count of packets behind it.
    const bool playing = reader().has_value();
    jitterBuffer.drain(
        playing ? kMostQueuedPackets : targetPackets, maxPackets, concealUnit(),
        [this](LiveMicJitterBuffer::Packet& packet) {
            concealer.released(packet.samples);
            // Comes before the write so that ringFill() is the audio ahead of this packet;
            // afterwards it would include the packet's own frames.
            latency.written(packet.seq, packet.arrivalNs, steadyNs(), ringFill());
            writeSamplesToRing(packet.samples);
        },
        [this](uint64_t lostPackets, uint64_t lostFrames, size_t concealFrames) {
            concealPackets(lostPackets, lostFrames, concealFrames);
        },
        [this, playing] {
            if (!playing)
                return false;
            // The state is read anew on each call, as the frames written since have moved the
            // deadline. If the plug-in has stopped reading meanwhile, nothing is due and the gap
            // goes on waiting.
            const auto now = reader();
            return now && livemic::usUntilPlayoutRunsShort(*now) <= 0;
        });
}

void LiveMicReceiver::concealPackets(uint64_t lostPackets, uint64_t lostFrames, size_t concealFrames)
{
    // The loss is counted in full, though less may be concealed. In "low", a gap of 50 packets of
    // 480 frames counts 24000 lost frames but asks for only 8 * 480 = 3840 of concealment. The
    // 64-bit sum is clamped so that the count stays at its limit.
    const uint64_t lost = static_cast<uint64_t>(status.packetsLost) + lostPackets;
    status.packetsLost = clampToInt32(lost);
    if (shared != nullptr)
        shared->droppedFrames.fetch_add(lostFrames, std::memory_order_relaxed);
    writeConcealment(concealFrames);
}

bool LiveMicReceiver::writeConcealment(size_t frames)
{
    const uint64_t now = steadyNs();
    // Asked before any audio is made: if the budget refuses, nothing is written. The callers have
    // recorded the loss or the skip by then, so the sequence moves on either way.
    if (!concealBudget.spend(frames, now))
        return false;
    std::vector<float> audio;
    concealer.conceal(frames, audio, now);
    writeSamplesToRing(audio);
    return true;
}

void LiveMicReceiver::confirmSkipped()
{
    // Does nothing unless serviceConcealment gave up on packets since the last one arrived. Each
    // of those is taken to have held concealUnit() frames.
    if (skippedPackets == 0)
        return;
    const uint64_t lost = static_cast<uint64_t>(status.packetsLost) + skippedPackets;
    status.packetsLost = clampToInt32(lost);
    if (shared != nullptr)
        shared->droppedFrames.fetch_add(skippedPackets * static_cast<uint64_t>(concealUnit()), std::memory_order_relaxed);
    skippedPackets = 0;
}

// Returns how many milliseconds the receive loop may wait before it has to look again. The caller
// holds the mutex.
int LiveMicReceiver::serviceConcealment()
{
    // A gap, or a next packet that is late with nothing queued behind it (or lost at the end
    // of a burst), is given up on only when the plug-in's playout would otherwise run short
    // before it comes: the receive thread sleeps until just before then. A late packet is
    // made up for only until the concealment has faded out: past that the stream has
    // stalled, and the plug-in's own underrun handling takes over.
    if (!status.isStreaming || shared == nullptr || jitterBuffer.awaitingFirstPacket())
        return kIdleWaitMs;
    // Each step that writes audio moves the deadline, so it is worked out afresh each round.
    // Sixteen rounds bound the time under the lock; the 1 ms returned after them lets the loop
    // read the socket before it goes on.
    for (int round = 0; round < 16; ++round)
    {
        const auto now = reader();
        if (!now)
            return kIdleWaitMs;
        const int64_t us = livemic::usUntilPlayoutRunsShort(*now);
        if (us > 0)
            return livemic::msToWait(us, kIdleWaitMs);
        // Packets are queued behind a gap. The deadline has passed, so the drain conceals the gap
        // and releases what follows it.
        if (jitterBuffer.size() > 0)
        {
            drainJitterBuffer();
            continue;
        }
        if (concealer.fadedOut())
            return kIdleWaitMs;
        const auto unit = static_cast<size_t>(concealUnit());
        // The budget may not cover a whole packet yet. The wait is cut to whole milliseconds but
        // is at least 1: 250 µs waits 1 ms, and 7.9 ms waits 7.
        const uint64_t wait = concealBudget.nsUntil(unit, steadyNs());
        if (wait > 0)
            return static_cast<int>(std::clamp<uint64_t>(wait / 1'000'000, 1, kIdleWaitMs));
        if (!jitterBuffer.skipNext())
            return kIdleWaitMs;
        // Not yet counted as lost, for if the phone has simply stopped sending, nothing was.
        // confirmSkipped counts these when another packet comes; stopping the session or starting
        // a new one discards them.
        skippedPackets += 1;
        writeConcealment(unit);
    }
    return 1;
}

void LiveMicReceiver::writeSamplesToRing(const std::vector<float>& samples)
{
    // Released packets and concealment both reach the ring through here, so framesWritten and the
    // levels include audio that was made up.
    if (samples.empty())
        return;
    const auto sr = static_cast<uint64_t>(status.sampleRate);
    livemic::RingTrim trim;
    // The same limits that getStatus works out for its own cut; the two have to be changed
    // together.
    trim.keepFrames = std::max<uint64_t>(static_cast<uint64_t>(frameSamples),
                                         sr * static_cast<uint64_t>(status.sharedMemoryTargetMs) / 1000);
    trim.slackFrames = std::max<uint64_t>(static_cast<uint64_t>(frameSamples), sr / 50);

    const uint64_t nowNs = steadyNs();
    const auto result = livemic::writeSamples(shared, samples.data(), samples.size(), trim, nowNs / 1000000, nowNs);
    if (result.overrun)
    {
        // An overrun counts as a late drop as well, while an idle trim counts only as a drop.
        status.overrunCount += 1;
        status.lateBufferDropCount += 1;
    }
    if (result.idleTrim)
        status.lateBufferDropCount += 1;
    if (shared != nullptr)
        status.sharedMemoryWriteTimestampNs = result.writeTimestampNs;
    status.framesWritten += samples.size();
    // These are the levels of the block just written, not an average over the session.
    status.currentLevelDb = result.peakDb;
    status.currentRmsDb = result.rmsDb;
}
