#pragma once

// The HTTP server's connections. Each connection reads through one large buffer that lives as
// long as the connection: headers and small bodies cost one receive per request rather than one
// per 4 KiB, and a route that streams a large body can read it straight from that buffer.

#include "server/BodyPace.h"
#include "server/RequestHead.h"

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class BufferedSocketStream final : public httplib::Stream
{
public:
    static constexpr size_t kBufferSize = 256 * 1024;

    BufferedSocketStream(socket_t sock, time_t readTimeoutSec, time_t readTimeoutUsec, time_t writeTimeoutSec,
                         time_t writeTimeoutUsec, BodyPace::Rules paceRules = {});

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return sock; }

    /** Bytes received and not yet read. */
    std::string_view buffered() const { return { buffer.get() + begin, end - begin }; }
    void consume(size_t count);

    /** Waits (up to the read time-out) for more bytes and appends them to what is buffered,
        moving that to the front of the buffer first when it is needed for room. False at end of
        stream, on an error or a time-out. */
    bool fill();

    /** Appends what has arrived, up to maxBytes, without waiting: the bytes received, 0 at the
        end of the stream, -1 with errno set (EAGAIN when nothing is there yet). */
    ssize_t receiveAvailable(size_t maxBytes);

    /** Ends the connection once the reply to the current request is written. */
    void closeAfterReply() { closing = true; }
    bool closeRequested() const { return closing; }

    /** Starts the next request, whose head is the first headLength bytes buffered. The library
        is handed the head as request_head::handedOn() gives it (every header value it reads is
        the value as sent), then never more than a body of known length, so an unframed body is
        read as empty, and the body's pace starts (a control body's rule until the route says
        it is an upload). A framing that ends the connection with the request marks it closing.
        A reader of our own that takes the head from buffered() reads it as it arrived. */
    void beginRequest(size_t headLength, RequestFraming framing);

    /** How the head of the current request frames its body: the one reading the connection
        and the routes share. */
    const RequestFraming& requestFraming() const { return framing; }

    /** The client of the current request waits for "100 Continue" before it sends its body,
        and none has been sent: the interim reply goes out when the body is first waited for,
        and never once a reply has begun. A route that refuses a body it would only drop does
        not read it, so that it is never invited. */
    bool bodyAwaitsInvitation() const { return continueOwed; }

    /** The body of the last request was read to its end (or there was none). */
    bool bodyWasRead() const { return bodyComplete; }

    /** The current request's body is a take upload: it keeps the minimum rate instead of the
        control deadline. */
    void paceAsUpload() { pace.treatAsUpload(); }

    /** A reader of our own read the chunked body to its end. */
    void endBody();

    /** Ends the current request: true when its body was read to its end, so the connection can
        carry the next one. */
    bool endRequest();

    /** Whether the current request's body is still arriving and is behind the minimum rate.
        Safe from any thread while the stream exists. */
    bool bodyIsBehind(BodyPace::Clock::time_point now) const { return pace.isBehind(now); }

    /** Whether the library parsed the current request's line and headers. It asks for the
        peer's address only once it has; a request it refused before that (a malformed or
        over-long line) ends the connection, since what follows cannot be trusted to start a
        request. */
    bool wasParsed() const { return parsed; }

private:
    bool waitReadable(time_t sec, time_t usec) const;
    /** Sends the "100 Continue" the client waits for, once. */
    void inviteBody() const;
    /** Waits for bytes within the read time-out and the body's pace. */
    bool waitForBody() const;
    ssize_t receive(char* into, size_t size);
    /** Accounts bytes handed out of the buffer for the current request. */
    void handedOut(size_t count);
    /** How many bytes the library may still be handed of the current request. */
    size_t readable() const;

    socket_t sock;
    time_t readSec, readUsec, writeSec, writeUsec;
    std::unique_ptr<char[]> buffer;
    size_t begin = 0;
    size_t end = 0;
    bool closing = false;
    mutable bool parsed = false;

    RequestFraming framing;
    std::string handOn;             // the current head as the library is given it
    size_t handOnAt = 0;            // how much of it the library has read
    size_t rawHeadLength = 0;       // the head's length as it arrived
    mutable bool continueOwed = false;
    uint64_t requestRemaining = 0; // bytes of the head and a framed body not yet handed out
    bool bodyComplete = true;
    BodyPace pace;
};

class ConnectionDispatcher;

/** The library's server with our connections. The library's accept loop hands each accepted
    socket to a ConnectionDispatcher, which holds it while it is idle or receiving a request's
    head and serves each complete request on a worker. Routes reach the connection that carries
    their request through `currentHttpConnection()` on the handler's thread. */
class QuorvinHttpServer : public httplib::Server
{
public:
    QuorvinHttpServer();
    ~QuorvinHttpServer() override;

    /** Ends every connection once its current request is served; called when listening has
        ended. */
    void closeConnections();

private:
    bool process_and_close_socket(socket_t sock) override;
    bool serveRequest(BufferedSocketStream& stream, bool lastRequest);

    std::once_flag dispatcherCreated;
    std::unique_ptr<ConnectionDispatcher> dispatcher;
};

/** Options of the listening socket: SO_REUSEADDR only. The library's defaults add SO_REUSEPORT,
    with which a second engine of the same user binds port 8080 as well and the kernel spreads
    the phone's connections over both. */
void listeningSocketOptions(socket_t sock);

/** The connection whose request this thread is handling; null outside a QuorvinHttpServer. */
BufferedSocketStream* currentHttpConnection();

/** Says "Connection: close" in the reply and, on our connections, ends the connection once it
    is written (the library itself keeps a connection open whatever the reply says, and would read
    the unread rest of a refused body as the next request). */
void closeConnectionAfterReply(httplib::Response& res);

/** Says that the body of the current request, on our connections, is a take upload. */
void paceBodyAsUpload();

/** The Content-Length of a request when it is a plain decimal number. */
std::optional<uint64_t> contentLength(const httplib::Request& req);

/** How a request's body is framed: a known length, or chunks. Nothing for a request that
    frames no body that can be read (no length, or transfer codings other than chunked alone). */
struct BodyFraming
{
    bool chunked = false;
    uint64_t length = 0; // of a body that is not chunked
};
std::optional<BodyFraming> bodyFraming(const httplib::Request& req);

/** What receives a body as it arrives: the bytes available (never more than remain of the body)
    and whether they are the last of it. Returns how many it used, or `npos` to stop; it is
    called again with the unused rest once more has arrived, and once with no bytes at all at
    the end of a chunked body. It must use at least one byte of any window of
    `BufferedSocketStream::kBufferSize / 2` bytes or more. */
using BodyConsumer = std::function<size_t(const char* data, size_t size, bool last)>;

/** Reads a request body from the connection as it is framed. A chunked body of more than
    `limit` bytes, or malformed chunks, fail. True when the whole body was read. */
bool readRequestBody(BufferedSocketStream& connection, const BodyFraming& framing, uint64_t limit,
                     const BodyConsumer& consume);

/** Reads and drops a request body. */
bool skipRequestBody(BufferedSocketStream& connection, const BodyFraming& framing, uint64_t limit);
