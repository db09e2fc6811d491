#pragma once

#include "LiveMicIPC.h"
#include "SharedFileMapping.h"
#include "livemic/LiveMicConcealBudget.h"
#include "livemic/LiveMicConcealTiming.h"
#include "livemic/LiveMicConcealer.h"
#include "livemic/LiveMicDatagramBatch.h"
#include "livemic/LiveMicJitterBuffer.h"
#include "livemic/LiveMicLatencyEstimate.h"
#include "livemic/LiveMicRingWriter.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** The receiver's snapshot of the current Live Mic session. */
struct LiveMicStatus
{
    bool isStreaming = false;
    bool active = false;
    std::string state = "idle";
    std::string startedBy;
    std::string stoppedBy;
    std::string stopReason;
    uint64_t updatedAtMs = 0;
    uint64_t lastPacketAtMs = 0;
    uint64_t lastHeartbeatMs = 0;
    uint64_t lastReadAgeMs = 0;
    int32_t sampleRate = 48000;
    int32_t channels = 1;
    int32_t bitDepth = 16;
    std::string latencyMode = "balanced";
    float currentLevelDb = -100.0f;
    int32_t packetsReceived = 0;
    int32_t packetsLost = 0;
    float packetLossPercent = 0.0f; // a fraction from 0 to 1
    int32_t jitterMs = 0;
    int32_t estimatedLatencyMs = 0;
    int32_t ringBufferFillMs = 0;
    int32_t jitterBufferFillMs = 0;
    int32_t sharedMemoryFillMs = 0;
    int32_t packetDurationMs = 20;
    int32_t jitterBufferTargetMs = 80;
    int32_t jitterBufferMinMs = 50;
    int32_t jitterBufferMaxMs = 150;
    int32_t pluginBufferFillMs = 0;
    int32_t sharedMemoryTargetMs = 20;
    int32_t pluginSafetyBufferMs = 20;
    int32_t lastPacketAgeMs = 0;
    int32_t udpPort = 0;
    uint64_t bytesReceived = 0;
    uint64_t framesWritten = 0;
    uint64_t framesRead = 0;
    uint64_t underrunCount = 0;
    uint64_t overrunCount = 0;
    uint64_t lateBufferDropCount = 0;
    uint64_t packetReceivedTimestampNs = 0;
    uint64_t sharedMemoryWriteTimestampNs = 0;
    uint64_t androidCaptureTimestampNs = 0;
    uint64_t androidPacketCreatedTimestampNs = 0;
    uint64_t androidPacketSentTimestampNs = 0;
    uint64_t generation = 0;
    float currentRmsDb = -100.0f;
    std::string activeRoute = "unknown";
    std::string sessionId;
    bool ipcValid = false;
    uint32_t ipcVersion = 0;
    uint32_t ipcExpectedVersion = 0;
    uint64_t ipcFileSize = 0;
    uint64_t ipcExpectedSize = 0;
    bool pluginReadActive = false;
};

/** Receives Live Mic audio (QVLP datagrams) from the phone, or relayed by a Remote Session,
    orders it in a jitter buffer and writes it into the shared QVLM ring.

    One UDP socket is bound for the receiver's whole life and read by its own thread. At most
    one session exists; each start gets a new generation and a token (the first 16 characters
    of its id) that every packet must carry. Datagrams from the socket are taken only from the
    IPv4 address named when the session started; relayed packets come in through processPacket.
    Every member is guarded by one mutex. */
class LiveMicReceiver
{
public:
    explicit LiveMicReceiver(juce::File ringFile);
    ~LiveMicReceiver();

    LiveMicReceiver(const LiveMicReceiver&) = delete;
    LiveMicReceiver& operator=(const LiveMicReceiver&) = delete;

    /** Installs the receiver's log hook; safe while the receive thread runs. */
    void setLogCallback(std::function<void(const std::string&)> callback);

    /** Creates, checks and maps the ring once the engine's HTTP port is bound (only once). */
    void initializeTransport();

    /** Starts a session, replacing any running one. Returns the UDP port, or -1 when refused
        (no socket, no ring, or a format other than 48000 Hz mono 16/24-bit).
        packetSource: the IPv4 address whose datagrams the UDP socket accepts for this session
        (the phone that asked for it); empty for a session fed only through processPacket. */
    int startSession(const std::string& sessionId, int sampleRate, int channels, int bitDepth,
                     const std::string& latencyMode, const std::string& activeRoute,
                     const std::string& packetSource = {});

    /** Refreshes the heartbeat of the streaming session with this id and non-zero generation. */
    void heartbeat(const std::string& sessionId, uint64_t generation, const std::string& source);

    /** Ends the current session, whichever it is. */
    void stopSession(const std::string& stoppedBy, const std::string& stopReason);

    uint64_t getSessionGeneration();

    /** Applies the time-outs and returns a completed copy of the status. */
    LiveMicStatus getStatus();

    /** Parses and accepts one QVLP packet from a trusted source (a Remote Session relay). */
    void processPacket(const uint8_t* data, int length);

    /** The permanent socket's port (8081 when no port could be had, -1 never). */
    int getUdpPort() const { return udpPort; }
    /** The permanent socket is bound. */
    bool hasSocket() const { return socket != nullptr; }

private:
    void log(const std::string& line);
    void receiveLoop(std::promise<void>* started);
    void processDatagrams(const LiveMicDatagramBatch& batch);
    void acceptPacket(std::unique_lock<std::mutex>& lock, const uint8_t* data, int length);
    bool senderAllowed(const sockaddr_in& sender) const;
    void noteWakeLateness(uint64_t askedNs);

    void configureLatencyProfile(const std::string& mode);
    void applyTimeouts(uint64_t nowMs);
    void drainJitterBuffer();
    std::optional<livemic::ReaderState> reader();
    int serviceConcealment();
    void concealPackets(uint64_t lostPackets, uint64_t lostFrames, size_t concealFrames);
    bool writeConcealment(size_t frames);
    int concealUnit() const;
    void confirmSkipped();
    void writeSamplesToRing(const std::vector<float>& samples);
    uint64_t ringFill() const;

    std::mutex logMutex; // guards logCallback only; taken after `mutex`, never before it
    std::function<void(const std::string&)> logCallback;

    juce::File ringFile;
    std::unique_ptr<juce::DatagramSocket> socket;
    int udpPort = 0;
    std::atomic<bool> running { false };
    std::thread receiveThread;

    std::mutex mutex;
    LiveMicStatus status;
    LiveMicJitterBuffer jitterBuffer;
    LiveMicConcealer concealer;
    LiveMicLatencyEstimate latency;
    LiveMicConcealBudget concealBudget;
    livemic::ReadLateness readLateness;
    livemic::DecayingPeak wakeLateness; // how late the receive thread's timed waits end, in us
    size_t lastPacketFrames = 0; // the size of the last packet queued: what a lost one held
    uint64_t skippedPackets = 0; // given up on with nothing queued behind; lost once a later one comes
    int frameSamples = 960;
    int targetSamples = 3840;
    int targetPackets = 4;
    int maxPackets = 8;
    SharedFileMapping ringMapping;
    LiveMicIPC::SharedData* shared = nullptr; // the ring in ringMapping; null until it is made
    uint32_t lastSeq = 0;
    uint64_t lastArrivalNs = 0;
    double jitterEstimateMs = 0.0;
    uint64_t generation = 0;
    uint64_t sessionStartMs = 0;
    std::string sessionToken;
    std::string packetSource;
    in_addr_t packetSourceAddress = 0; // packetSource in network order; 0 when no sender may feed the session
};
