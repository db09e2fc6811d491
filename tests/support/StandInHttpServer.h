#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvtest
{
/** A stand-in for the engine on 127.0.0.1: a TCP listener whose every connection is
    handed to a behaviour (answer, hang, trickle, flood, garbage), or one that accepts
    nothing at all. Behaviours that wait watch stopping() so that the server always stops
    promptly. */
class StandInHttpServer
{
public:
    using Behaviour = std::function<void(int fd, const std::string& request, StandInHttpServer& server)>;

    /** Listens on port (0: any free port). Fails the calling test when it cannot bind. */
    StandInHttpServer(int port, Behaviour behaviour);

    struct NeverAccepts
    {
    };
    /** Listens on port and accepts nothing: a connection of its own fills a listen queue of
        length 0, so that a client's connect stays pending (its SYN is dropped) until the
        server stops. */
    StandInHttpServer(int port, NeverAccepts);
    ~StandInHttpServer();

    StandInHttpServer(const StandInHttpServer&) = delete;
    StandInHttpServer& operator=(const StandInHttpServer&) = delete;

    int port() const { return boundPort; }
    bool listening() const { return listenFd >= 0; }
    bool stopping() const { return stopFlag.load(); }
    int connections() const { return connectionCount.load(); }
    /** The requests received so far (request line, headers and body). */
    std::vector<std::string> requests() const;
    /** The requests of the connections that the peer closed while a behaviour still held
        them open (hang and trickle notice it; a stop of the server does not count). */
    std::vector<std::string> closedByPeer() const;
    /** The requests whose connections the peer holds open at this moment, as their
        sockets tell it now (a behaviour that holds a connection notices a close later). */
    std::vector<std::string> heldOpen() const;
    /** Called by a behaviour that finds its connection closed by the peer. */
    void notePeerClosed(int fd);
    /** True once the peer of fd has closed or reset the connection. Never blocks. */
    static bool peerHasClosed(int fd);

    /** Sends everything, or as much as the peer takes; false once the peer is gone. */
    static bool sendAll(int fd, const std::string& data);

    /** An HTTP/1.1 reply with a Content-Length. */
    static std::string reply(int status, const std::string& body, const std::string& contentType = "application/json");

    // Behaviours.
    static Behaviour answer(const std::string& body, int status = 200);
    /** Answers by the request path: the first entry whose path the request line holds. */
    static Behaviour route(std::vector<std::pair<std::string, std::function<std::string()>>> routes);
    /** Holds the connection open and silent until the peer closes it or the server stops. */
    static Behaviour hang();
    /** Sends a valid header, then one byte of body every intervalMs for ever (until the
        peer closes the connection or the server stops). */
    static Behaviour trickle(int intervalMs);
    /** Announces and sends totalBytes of body as fast as the peer reads. */
    static Behaviour flood(long long totalBytes, bool announceLength);
    static Behaviour garbage();

    void stop();

private:
    /** Binds port on loopback and listens with the given queue length; false (the test
        failed) when it cannot. */
    bool listenOn(int port, int backlog);
    void acceptLoop();

    Behaviour behaviour;
    int listenFd = -1;
    int fillerFd = -1; // NeverAccepts: the connection that fills the listen queue
    int boundPort = 0;
    std::atomic<bool> stopFlag { false };
    std::atomic<int> connectionCount { 0 };
    std::thread acceptor;
    mutable std::mutex lock;
    std::vector<std::thread> handlers;
    std::vector<int> openFds;
    std::vector<std::string> received;
    std::vector<bool> peerClosed;  // one per entry of received
    std::vector<std::pair<int, std::size_t>> receivedByFd;  // open connection -> its entry
};
} // namespace qvtest
