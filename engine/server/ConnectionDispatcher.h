#pragma once

// Who holds the HTTP server's connections while no request of theirs is being served. One
// thread watches every connection that is idle between requests or still receiving a
// request's head; only a connection whose head is complete is handed to a worker. So a peer
// that trickles a head or keeps a connection open without using it costs a descriptor, never a
// worker, and a head must be complete within a fixed time from its first byte.
//
// A connection that ends while its peer may still be sending (a refusal before its body was
// read) has its write side shut and is drained by the watcher, briefly and within a byte
// limit, before it is closed, so the peer reads its reply rather than a reset. A draining
// connection holds no place in its peer's count, so the same phone gets in again at once;
// drains have limits of their own (as many as connections, per address and per group), beyond
// which a refused connection is closed without one.
//
// Connections are counted per peer address. A peer at its limit gives up its oldest idle
// connection for a new one, or one whose request body is behind the minimum rate, or has the
// new one refused; loopback peers (the plug-in and its editor) have limits and workers of their
// own, so no other peer can keep them waiting.

#include "server/HttpConnection.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

class ConnectionDispatcher
{
public:
    struct Settings
    {
        size_t connectionsPerPeer = 8;    // each address but loopback
        size_t networkConnections = 256;  // all addresses but loopback together
        size_t loopbackConnections = 64;
        size_t requestsPerConnection = 5; // the last one is answered with "Connection: close"
        std::chrono::milliseconds idleTimeout { 5000 }; // waiting for a request's first byte
        std::chrono::milliseconds headTimeout { 10000 }; // from that byte to the head's blank line
        // Read and write time-outs of a connection while a worker serves it.
        time_t readSec = 10, readUsec = 0, writeSec = 10, writeUsec = 0;
        // How long a request body may take once its head is complete.
        BodyPace::Rules bodyPace {};
        // For tests: runs on the watcher's thread just before it admits each new connection.
        std::function<void()> beforeAdmitting;
    };

    /** Serves the one request whose head is buffered on the connection. True when the
        connection may carry a further request. */
    using RequestHandler = std::function<bool(BufferedSocketStream& connection, bool lastRequest)>;

    ConnectionDispatcher(Settings settings, RequestHandler handler);
    ~ConnectionDispatcher();

    ConnectionDispatcher(const ConnectionDispatcher&) = delete;
    ConnectionDispatcher& operator=(const ConnectionDispatcher&) = delete;

    /** Takes over an accepted socket (and closes it, whatever happens). */
    void adopt(int sock);

    /** Closes every waiting connection and refuses new ones; requests being served are
        finished first, and their connections closed after them. */
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
