#pragma once

// Test fixtures for the WebRTC layer: a private network namespace for the test process, a second
// namespace joined to it by a veth pair where an aiortc peer runs, and a small STUN responder.
// All traffic stays inside these namespaces.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest
{

constexpr const char* kOurAddress = "192.168.77.1";
constexpr const char* kPeerAddress = "192.168.77.2";
/** Reported by the STUN responder as our public mapping: an unused address of the veth subnet. */
constexpr const char* kMappedAddress = "192.168.77.11";
constexpr std::uint16_t kStunPort = 3478;

/** Moves the calling process into a new network namespace with only loopback up. Call first in
    main(), before any thread exists. False (with a reason) when that is not permitted. */
bool enterPrivateNetwork(std::string& reason);
bool privateNetworkReady();

/** Runs a program to completion; returns its exit status (-1 when it could not start). */
int runProgram(const std::vector<std::string>& argv);

/** A second network namespace joined to ours by a veth pair. */
class PeerNamespace
{
public:
    PeerNamespace();
    ~PeerNamespace();
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;
    pid_t holderPid() const { return holder; }

private:
    void release();
    pid_t holder = -1;
    int lifelineFd = -1;
};

/** The aiortc peer (tests/webrtc/aiortc_peer.py) running inside a PeerNamespace. */
class AiortcPeer
{
public:
    explicit AiortcPeer(const PeerNamespace& ns);
    ~AiortcPeer();
    AiortcPeer(const AiortcPeer&) = delete;
    AiortcPeer& operator=(const AiortcPeer&) = delete;

    void command(const nlohmann::json& cmd);
    /** Waits for the first event since the last take() that satisfies the predicate, removes
        it and every event before it, and returns it. Throws on time-out. */
    nlohmann::json take(const std::function<bool(const nlohmann::json&)>& match,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    nlohmann::json takeEvent(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /** Every event received so far and not yet taken. */
    std::vector<nlohmann::json> pending() const;

    void pause();  // SIGSTOP: the peer vanishes without a word
    void resume(); // SIGCONT

private:
    void readLoop();

    pid_t pid = -1;
    int toPeer = -1;
    int fromPeer = -1;
    std::thread reader;
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::deque<nlohmann::json> events;
    bool ended = false;
};

/** Answers STUN binding requests (RFC 3489 and RFC 5389 forms) with a fixed mapped address. */
class StunResponder
{
public:
    StunResponder(const std::string& bindAddress, std::uint16_t port, const std::string& mappedAddress);
    ~StunResponder();
    int requests() const { return count.load(); }

private:
    void run();
    int fd = -1;
    int stopPipe[2] = {-1, -1};
    std::uint32_t mapped = 0;
    std::atomic<int> count{0};
    std::thread thread;
};

int countThreads();
int countDescriptors();

std::string sha256Hex(const void* data, std::size_t size);
/** The peer's payload generator (see aiortc_peer.py). */
std::string textPayload(std::size_t size, int seed);
std::vector<std::uint8_t> binaryPayload(std::size_t size, int seed);

} // namespace qvtest
