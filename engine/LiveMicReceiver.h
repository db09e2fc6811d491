#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <mutex>
#include <string>

/** The receiver's snapshot of the current Live Mic session. */
struct LiveMicStatus
{
    bool active = false;
    bool isStreaming = false;
};

/** Receives Live Mic audio from the phone and writes it into the shared ring.
    This is the receiver's outer interface; its sessions, jitter buffer and ring
    writer live behind it. */
class LiveMicReceiver
{
public:
    explicit LiveMicReceiver(juce::File ringFile);
    ~LiveMicReceiver();

    LiveMicReceiver(const LiveMicReceiver&) = delete;
    LiveMicReceiver& operator=(const LiveMicReceiver&) = delete;

    /** Installs the receiver's log hook; safe while the receive thread runs. */
    void setLogCallback(std::function<void(const std::string&)> callback);

    /** Creates and maps the ring once the engine's HTTP port is bound. */
    void initializeTransport();

    int getUdpPort() const { return udpPort; }

    LiveMicStatus getStatus();

private:
    void log(const std::string& line);

    juce::File ringFile;
    int udpPort = 0;
    std::mutex mutex;
    std::function<void(const std::string&)> logCallback;
};
