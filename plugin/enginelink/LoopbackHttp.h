#pragma once

#include "enginelink/HttpReplyReader.h"

#include <netinet/in.h>

#include <cstddef>
#include <functional>
#include <string>

/** One HTTP/1.1 exchange with a server on an IPv4 address, on a socket of its own: the
    request written and the whole reply read within bounds of time and size.

    It uses nothing but the system's sockets, the steady clock and the heap: no static
    object, no library state and nothing of the framework. So it may run at any moment of
    the process's life, also on a thread that is still sending while the process exits and
    its static objects are being destroyed. */
namespace LoopbackHttp
{
/** How often a waiting exchange asks whether it should stop. */
constexpr int stopCheckMs = 20;

/** Room for the status line, the headers and chunk framing beyond the body limit. */
constexpr std::size_t framingAllowance = HttpReplyReader::framingAllowance;

struct Limits
{
    int connectTimeoutMs = 1000;
    /** The most the whole exchange may take, connection and reply together. */
    int totalTimeoutMs = 3000;
    /** The longest wait for one send or one receive to make progress. */
    int writeTimeoutMs = 3000;
    int readTimeoutMs = 3000;
    /** A longer body is treated as no reply. */
    std::size_t maxReplyBytes = 1u << 20;
    /** Sends "Connection: close": the server ends the connection after its reply. */
    bool connectionClose = false;
};

struct Reply
{
    /** A connection was made and the request was sent. */
    bool connected = false;
    /** The whole reply arrived within the limits; body holds it, as the bytes sent. */
    bool complete = false;
    /** The HTTP status of a complete reply. */
    int status = 0;
    std::string body;
};

/** Asked every stopCheckMs while the exchange waits; true ends it at once, without a reply.
    May be empty. */
using StopCheck = std::function<bool()>;

/** method path HTTP/1.1 with that Host header, and for a POST or a non-empty body a
    Content-Length (and the content type when one is given). Replies framed by a length, by
    chunks or by the end of the connection are read, as HttpReplyReader reads them. Unless the limits ask for it, no
    "Connection: close" is sent: the server keeps the connection until this side has read
    the reply and closes it, so the closed connection waits out TIME_WAIT on this side's
    port rather than on the server's. Never throws. */
Reply exchange(const sockaddr_in& address, const std::string& hostHeader, const std::string& method,
               const std::string& path, const std::string& body, const std::string& contentType, const Limits& limits,
               const StopCheck& shouldStop);

/** 127.0.0.1 at that port. */
sockaddr_in loopback(int port);
} // namespace LoopbackHttp
