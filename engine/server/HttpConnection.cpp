/*
 * Serves HTTP requests over a socket through one buffer per connection, in which begin and end
 * mark the bytes received and not yet taken. serveRequest() runs one request: the library reads
 * the head and perhaps the body through read(), while a route may take the body itself with
 * readRequestBody(), working on buffered(), fill() and consume(). Both ways count bytes against
 * the request's framing, and that count decides where the request ends and whether the connection
 * can carry another. A thread-local pointer leads a route to the connection it is serving.
 * beginRequest() has to come before a request is read, endRequest() after it.
 */
#include "server/HttpConnection.h"

#include "server/ConnectionDispatcher.h"
#include "support/TestTimings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// One pointer per thread, so that requests served at the same time on different workers each find
// their own connection.
thread_local BufferedSocketStream* currentConnection = nullptr;

// Returns a positive number when the socket is ready, 0 on a time-out and a negative one on an
// error. A hang-up or socket error counts as ready too, so the recv or send that follows is what
// reports it. A wait of 1 s and 1 µs becomes 1000 + (1 + 999) / 1000 = 1001 ms.
int pollFor(socket_t sock, short events, time_t sec, time_t usec)
{
    pollfd pfd { sock, events, 0 };
    // Rounded up: a wait never ends before the time it was given.
    const auto ms = static_cast<int>(sec * 1000 + (usec + 999) / 1000);
    for (;;)
    {
        const int n = ::poll(&pfd, 1, ms);
        if (n < 0 && errno == EINTR)
            continue; // a signal restarts the whole wait, as the library's own wait does
        return n;
    }
}

// Leaves ip and port as they were for an address that is neither IPv4 nor IPv6. NI_NUMERICHOST
// gives the address as digits, so no name lookup can hold the thread up.
void describe(const sockaddr_storage& addr, socklen_t length, std::string& ip, int& port)
{
    if (addr.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    else if (addr.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    else
        return;
    std::array<char, NI_MAXHOST> text {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), length, text.data(), text.size(), nullptr, 0,
                      NI_NUMERICHOST)
        == 0)
        ip = text.data();
}

/** Runs each task at once on the thread that enqueues it. */
class InlineTaskQueue final : public httplib::TaskQueue
{
public:
    // The task has finished by the time this returns, so there is no queue to drain and no thread
    // to join at shutdown.
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// Ties the thread's pointer to one request, also when a handler leaves by an exception. The
// destructor sets null rather than the former value, so two scopes must not be nested on one
// thread.
struct ConnectionScope
{
    explicit ConnectionScope(BufferedSocketStream* stream) { currentConnection = stream; }
    ~ConnectionScope() { currentConnection = nullptr; }
};
} // namespace

// The buffer's memory is not initialised; what lies outside begin to end must not be read.
BufferedSocketStream::BufferedSocketStream(socket_t s, time_t rs, time_t ru, time_t ws, time_t wu,
                                           BodyPace::Rules paceRules)
    : sock(s), readSec(rs), readUsec(ru), writeSec(ws), writeUsec(wu), buffer(new char[kBufferSize]),
      pace(paceRules)
{
}

void BufferedSocketStream::beginRequest(size_t headLength, RequestFraming next)
{
    parsed = false;
    framing = next;
    // Kept apart from handOn's size, because the head handed to the library may differ in length
    // from the bytes that have to leave the buffer for it.
    rawHeadLength = std::min(headLength, end - begin);
    handOn = request_head::handedOn(buffered().substr(0, rawHeadLength));
    handOnAt = 0;
    if (next.closeAfterReply)
        closing = true;
    const uint64_t body = next.kind == RequestFraming::Kind::length ? next.length : 0;
    // A head of 300 bytes with a body of 1000 gives 1300 bytes to hand out. A declared length near
    // the top of the range is held at UINT64_MAX, since a wrapped sum would end the request far
    // too early. For a chunked body this counts the head alone.
    requestRemaining = body > UINT64_MAX - headLength ? UINT64_MAX : headLength + body;
    const bool hasBody = next.kind == RequestFraming::Kind::chunked
                         || (next.kind == RequestFraming::Kind::length && next.length > 0);
    // A request without a body, or with a length of 0, is complete from the start. Otherwise this
    // stays false until endBody(), and an unread body keeps the connection from being used again.
    bodyComplete = next.kind == RequestFraming::Kind::none || (next.kind == RequestFraming::Kind::length && !hasBody);
    // With 1500 bytes buffered and a head of 300, the pace starts with 1200 bytes to its credit,
    // which receiveAvailable() took in without telling it.
    const size_t bodyArrived = end - begin > headLength ? end - begin - headLength : 0;
    // A client that sent body bytes anyway waits for nothing.
    continueOwed = hasBody && next.awaitsContinue && bodyArrived == 0;
    if (hasBody)
        pace.begin(BodyPace::Clock::now(), bodyArrived);
    else
        pace.end();
}

// Reached from handedOut() when the last byte of a known length is taken, and from
// readRequestBody(), which alone can tell that a chunked body is over.
void BufferedSocketStream::endBody()
{
    bodyComplete = true;
    pace.end();
}

// Leaves begin and end alone: bytes already buffered beyond this request are the start of the next
// one.
bool BufferedSocketStream::endRequest()
{
    pace.end();
    continueOwed = false;
    handOn.clear();
    handOnAt = 0;
    return bodyComplete;
}

void BufferedSocketStream::inviteBody() const
{
    // The flag is cleared before the send, so the invitation is tried once at most. A failed send
    // is ignored here; the wait for the body then runs into its own time-out or error.
    if (!continueOwed)
        return;
    continueOwed = false;
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (pollFor(sock, POLLOUT, writeSec, writeUsec) > 0)
        (void) ::send(sock, interim.data(), interim.size(), MSG_NOSIGNAL);
}

// Reaching zero ends the body only where a length was declared. With chunks it merely means that
// the head has been taken.
void BufferedSocketStream::handedOut(size_t count)
{
    if (requestRemaining == 0)
        return;
    requestRemaining -= std::min<uint64_t>(count, requestRemaining);
    if (requestRemaining == 0 && framing.kind == RequestFraming::Kind::length)
        endBody();
}

// Caps what read() gives out, so that bytes of a following request in the same buffer are not
// taken for this one's body. After a request of known length, or one without a body, it returns 0.
size_t BufferedSocketStream::readable() const
{
    if (framing.kind == RequestFraming::Kind::chunked && requestRemaining == 0)
        return SIZE_MAX; // chunks end themselves
    return static_cast<size_t>(std::min<uint64_t>(requestRemaining, SIZE_MAX));
}

// The caller must not pass more than buffered() holds, as begin would then run past end.
void BufferedSocketStream::consume(size_t count)
{
    // Whoever takes bytes from the buffer reads the head as it arrived.
    handOn.clear();
    handOnAt = 0;
    begin += count;
    handedOut(count);
}

// Invites the body first, since a client waiting for "100 Continue" would otherwise send nothing
// until the time-out. True means that a receive will not block; it may still report the end of the
// stream or an error.
bool BufferedSocketStream::waitForBody() const
{
    inviteBody();
    if (!pace.isActive())
        return waitReadable(readSec, readUsec);
    // Fixed once for the whole wait, while the pace's cut-off is asked for again on each round;
    // whichever comes first ends the wait.
    const auto readDeadline =
        BodyPace::Clock::now() + std::chrono::seconds(readSec) + std::chrono::microseconds(readUsec);
    for (;;)
    {
        // The body's cut-off moves as its bytes arrive (an upload's pace), so it is read anew
        // on every round.
        const auto now = BodyPace::Clock::now();
        const auto cutOff = std::min(pace.cutOff(), readDeadline);
        if (now >= cutOff)
            return false;
        // Rounded up, so that a remainder below a microsecond does not become a wait of zero. With
        // 1.5 s left this is 1500000, split below into 1 s and 500000 µs.
        const auto left = std::chrono::ceil<std::chrono::microseconds>(cutOff - now).count();
        const int ready = pollFor(sock, POLLIN, static_cast<time_t>(left / 1000000), static_cast<time_t>(left % 1000000));
        if (ready != 0)
            return ready > 0;
        // The wait ended by its time-out, which the clock may see a little before the cut-off:
        // a body is cut only once the clock says its time is over.
    }
}

bool BufferedSocketStream::waitReadable(time_t sec, time_t usec) const
{
    return pollFor(sock, POLLIN, sec, usec) > 0;
}

bool BufferedSocketStream::is_readable() const
{
    // A head still being handed on counts as readable as well, because its raw bytes stay in the
    // buffer until read() has given out the last of handOn.
    return begin < end || waitForBody();
}

bool BufferedSocketStream::is_writable() const
{
    return pollFor(sock, POLLOUT, writeSec, writeUsec) > 0;
}

// The socket may block here, so callers wait with waitForBody() first. Arriving bytes are credited
// to the pace and make an invitation pointless.
ssize_t BufferedSocketStream::receive(char* into, size_t size)
{
    for (;;)
    {
        const ssize_t n = ::recv(sock, into, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
        {
            pace.add(static_cast<size_t>(n), BodyPace::Clock::now());
            continueOwed = false;
        }
        return n;
    }
}

// Moves the buffered bytes to the front, so a view taken from buffered() before the call is stale
// afterwards and must be fetched again.
bool BufferedSocketStream::fill()
{
    if (begin == end)
        begin = end = 0;
    else if (begin > 0)
    {
        std::memmove(buffer.get(), buffer.get() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    // The test for a full buffer comes first: a receive into no room would return 0 and look like
    // the end of the stream.
    if (end == kBufferSize || !waitForBody())
        return false;
    const ssize_t n = receive(buffer.get() + end, kBufferSize - end);
    if (n <= 0)
        return false;
    end += static_cast<size_t>(n);
    return true;
}

ssize_t BufferedSocketStream::read(char* ptr, size_t size)
{
    // The head comes from handOn, in as many pieces as the caller's size asks for. Its raw bytes
    // leave the buffer in one step after the last piece, and the reads after that continue with
    // the body.
    if (handOnAt < handOn.size())
    {
        const size_t n = std::min(size, handOn.size() - handOnAt);
        std::memcpy(ptr, handOn.data() + handOnAt, n);
        handOnAt += n;
        if (handOnAt == handOn.size())
            consume(rawHeadLength); // the head as it arrived, now handed on
        return static_cast<ssize_t>(n);
    }
    // The library sees the end of the stream where the request ends.
    size = std::min(size, readable());
    if (size == 0)
        return 0;
    if (begin == end)
    {
        if (!waitForBody())
            return -1;
        // Possible only while the buffer is empty, or bytes would be given out of order. For a
        // body of known length, size has been capped above, so this cannot swallow the start of
        // the next request.
        if (size >= kBufferSize)
        {
            const ssize_t n = receive(ptr, size); // large reads bypass the buffer
            if (n > 0)
                handedOut(static_cast<size_t>(n));
            return n;
        }
        begin = end = 0;
        const ssize_t n = receive(buffer.get(), kBufferSize);
        if (n <= 0)
            return n;
        end = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end - begin);
    std::memcpy(ptr, buffer.get() + begin, n);
    consume(n);
    return static_cast<ssize_t>(n);
}

// May send fewer bytes than asked and returns that number; the caller has to go on with the rest.
// A socket that does not become writable within the write time-out gives -1.
ssize_t BufferedSocketStream::write(const char* ptr, size_t size)
{
    // A reply has begun: no body is invited after it.
    continueOwed = false;
    if (!is_writable())
        return -1;
    for (;;)
    {
        // MSG_NOSIGNAL: a phone that went away is an error on this connection, not a signal
        // that ends the process.
        const ssize_t n = ::send(sock, ptr, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

void BufferedSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    // Serves as the sign wasParsed() reports, and is set even if the address cannot be found. The
    // local address below has no such effect.
    parsed = true;
    sockaddr_storage addr {};
    socklen_t length = sizeof(addr);
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        describe(addr, length, ip, port);
}

void BufferedSocketStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    sockaddr_storage addr {};
    socklen_t length = sizeof(addr);
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        describe(addr, length, ip, port);
}

// Moves data only when the end of the buffer is reached, which spares a copy on most small
// arrivals. With begin at 1000 and end at kBufferSize, the move frees 1000 bytes.
ssize_t BufferedSocketStream::receiveAvailable(size_t maxBytes)
{
    if (begin == end)
        begin = end = 0;
    else if (begin > 0 && end == kBufferSize)
    {
        std::memmove(buffer.get(), buffer.get() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    // No room is reported as ENOBUFS, because a receive of 0 bytes would return 0, which callers
    // read as the end of the stream.
    const size_t room = std::min(maxBytes, kBufferSize - end);
    if (room == 0)
    {
        errno = ENOBUFS;
        return -1;
    }
    for (;;)
    {
        const ssize_t n = ::recv(sock, buffer.get() + end, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
            end += static_cast<size_t>(n);
        return n;
    }
}

QuorvinHttpServer::QuorvinHttpServer()
{
    // The accept loop only hands sockets over, so it needs no threads of its own.
    new_task_queue = [] { return new InlineTaskQueue; };
}

QuorvinHttpServer::~QuorvinHttpServer()
{
    // The dispatcher's callback captures this server, so connections are ended while its members
    // still exist.
    closeConnections();
}

void QuorvinHttpServer::closeConnections()
{
    // The dispatcher is null if no socket was ever accepted. The destructor calls this again after
    // an earlier call, so shutdown() has to bear being repeated.
    if (dispatcher)
        dispatcher->shutdown();
}

// Returns whether the connection may carry another request.
bool QuorvinHttpServer::serveRequest(BufferedSocketStream& stream, bool lastRequest)
{
    const ConnectionScope scope(&stream);
    bool closed = false;
    // A connection that ends with this request (its last by count, or one whose head asked for
    // that) says so in the reply.
    const bool ok = process_request(stream, lastRequest || stream.closeRequested(), closed, nullptr);
    // After a request the library refused by itself, or one whose body was not read to its end,
    // what follows on the connection cannot be trusted to be the start of a request.
    const bool bodyRead = stream.endRequest();
    // closeRequested() is asked a second time because a route may have called
    // closeConnectionAfterReply() meanwhile. endRequest() stands outside this chain so that it
    // runs for a failed request too. An invalid listening socket means the server is stopping.
    return ok && bodyRead && !closed && !stream.closeRequested() && stream.wasParsed()
           && svr_sock_ != INVALID_SOCKET;
}

bool QuorvinHttpServer::process_and_close_socket(socket_t sock)
{
    // Created with the first accepted socket rather than in the constructor, so that time-outs set
    // on the server before then are taken over. Changes made later do not reach the dispatcher.
    std::call_once(dispatcherCreated, [this] {
        ConnectionDispatcher::Settings settings;
        settings.requestsPerConnection = keep_alive_max_count_;
        settings.idleTimeout = std::chrono::seconds(keep_alive_timeout_sec_);
        settings.headTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_));
        settings.readSec = read_timeout_sec_;
        settings.readUsec = read_timeout_usec_;
        settings.writeSec = write_timeout_sec_;
        settings.writeUsec = write_timeout_usec_;
        settings.bodyPace.controlDeadline = testtimings::get("bodyTimeout", settings.bodyPace.controlDeadline);
        settings.bodyPace.uploadWindow = testtimings::get("uploadRateWindow", settings.bodyPace.uploadWindow);
        dispatcher = std::make_unique<ConnectionDispatcher>(
            settings, [this](BufferedSocketStream& stream, bool last) { return serveRequest(stream, last); });
    });
    // Passes the socket on without closing it; true says that it was handed over, not that a
    // request was served.
    dispatcher->adopt(sock);
    return true;
}

void listeningSocketOptions(socket_t sock)
{
    // Lets the port be bound again while connections of an earlier run linger in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

BufferedSocketStream* currentHttpConnection()
{
    return currentConnection;
}

void paceBodyAsUpload()
{
    if (currentConnection != nullptr)
        currentConnection->paceAsUpload();
}

void closeConnectionAfterReply(httplib::Response& res)
{
    // The header tells the client, while the flag makes serveRequest() return false; without a
    // current connection only the header is set.
    res.set_header("Connection", "close");
    if (currentConnection != nullptr)
        currentConnection->closeAfterReply();
}

std::optional<uint64_t> contentLength(const httplib::Request& req)
{
    if (!req.has_header("Content-Length"))
        return std::nullopt;
    const std::string value = req.get_header_value("Content-Length");
    // Nineteen digits at most reach 9999999999999999999, which fits 64 bits, so stoull cannot
    // throw for range. Signs, spaces and lists such as "5, 5" fail the digit test.
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(value);
}

std::optional<BodyFraming> bodyFraming(const httplib::Request& req)
{
    // On our connections, the framing the connection reads the body by.
    if (currentConnection != nullptr)
    {
        const RequestFraming& framing = currentConnection->requestFraming();
        switch (framing.kind)
        {
            case RequestFraming::Kind::chunked:
                return BodyFraming { true, 0 };
            case RequestFraming::Kind::length:
                return BodyFraming { false, framing.length };
            default:
                return std::nullopt;
        }
    }
    // Transfer-Encoding is looked at before Content-Length, and a coding that is not understood
    // ends the search instead of falling back to the length. "Chunked" is accepted in any case of
    // letters; "gzip, chunked" is not.
    if (req.has_header("Transfer-Encoding"))
    {
        std::string coding = req.get_header_value("Transfer-Encoding");
        for (char& c : coding)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (req.get_header_value_count("Transfer-Encoding") != 1 || coding != "chunked")
            return std::nullopt;
        return BodyFraming { true, 0 };
    }
    if (const auto length = contentLength(req))
        return BodyFraming { false, *length };
    return std::nullopt;
}

namespace
{
// Offers the consumer what is buffered, up to the body's end. For a length of 1000 with 600
// buffered, the window is 600 and not the last; if 500 are used, the other 100 are offered again
// before more is received. A length of 0 succeeds without calling the consumer.
bool readLengthBody(BufferedSocketStream& connection, uint64_t length, const BodyConsumer& consume)
{
    uint64_t remaining = length;
    bool needMore = connection.buffered().empty();
    while (remaining > 0)
    {
        if (needMore && !connection.fill())
            return false;
        const std::string_view data = connection.buffered();
        const size_t window = static_cast<size_t>(std::min<uint64_t>(data.size(), remaining));
        const bool last = window == remaining;
        const size_t used = consume(data.data(), window, last);
        if (used == std::string_view::npos || used > window)
            return false;
        connection.consume(used);
        remaining -= used;
        // Unused bytes are kept; more are needed before the consumer can go on.
        needMore = used == 0 || used == window;
        // Nothing more will arrive after the last window, so a consumer that uses none of it would
        // be asked forever.
        if (used == 0 && last)
            return false;
    }
    return true;
}

/** The length of the line at the start of what is buffered, once its CRLF has arrived. */
std::optional<size_t> bufferedLine(BufferedSocketStream& connection, size_t limit)
{
    for (;;)
    {
        const std::string_view data = connection.buffered();
        const size_t eol = data.find("\r\n");
        if (eol != std::string_view::npos)
            return eol <= limit ? std::optional<size_t>(eol) : std::nullopt;
        // At limit + 2 bytes without a CRLF the line is surely too long. One byte less may still
        // end in a CR whose LF is on its way: with a limit of 0, a lone CR waits for more.
        if (data.size() > limit + 1 || !connection.fill())
            return std::nullopt;
    }
}

/** Chunks are gathered into one contiguous run for the consumer, which needs to look across
    the places where the sender cut its chunks. */
bool readChunkedBody(BufferedSocketStream& connection, uint64_t limit, const BodyConsumer& consume)
{
    constexpr size_t kLineLimit = 1024;    // a chunk-size line with its extensions, a trailer line
    constexpr size_t kTrailerLimit = 8192; // all trailer lines together
    std::string run;
    run.reserve(BufferedSocketStream::kBufferSize);
    // Offers the run until it is empty or the consumer uses nothing. A rest is kept for the next
    // call, except at the end of the body, where it makes the read fail.
    const auto hand = [&](bool last) {
        for (;;)
        {
            const size_t used = consume(run.data(), run.size(), last);
            if (used == std::string_view::npos || used > run.size())
                return false;
            run.erase(0, used);
            if (run.empty() || used == 0)
                return !last || run.empty();
        }
    };

    uint64_t total = 0;
    for (;;)
    {
        const auto line = bufferedLine(connection, kLineLimit);
        if (!line)
            return false;
        std::string_view digits = connection.buffered().substr(0, *line);
        // Cuts off chunk extensions: "1A;name=x" leaves "1A", which is 1 * 16 + 10 = 26 bytes.
        // Fifteen hex digits at most make 60 bits, so size cannot overflow.
        digits = digits.substr(0, digits.find(';'));
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
            digits.remove_suffix(1);
        if (digits.empty() || digits.size() > 15)
            return false;
        uint64_t size = 0;
        for (const char c : digits)
        {
            const int v = std::isxdigit(static_cast<unsigned char>(c)) == 0 ? -1
                          : c <= '9'                                      ? c - '0'
                                                                          : (c | 0x20) - 'a' + 10;
            if (v < 0)
                return false;
            size = size * 16 + static_cast<uint64_t>(v);
        }
        connection.consume(*line + 2);

        if (size == 0)
        {
            // Trailer lines are counted with their CRLF and dropped. The empty line after them is
            // consumed before the last call to the consumer, which leaves the buffer at the start
            // of whatever follows the body.
            for (size_t trailers = 0;;)
            {
                const auto trailer = bufferedLine(connection, kLineLimit);
                if (!trailer || (trailers += *trailer + 2) > kTrailerLimit)
                    return false;
                connection.consume(*trailer + 2);
                if (*trailer == 0)
                    return hand(true);
            }
        }
        // Written as a subtraction because total + size could wrap; total never exceeds limit, so
        // the difference cannot. With a limit of 1000 and 900 read, a chunk of 200 is refused
        // before its data is read.
        if (size > limit - total)
            return false;
        total += size;
        for (uint64_t remaining = size; remaining > 0;)
        {
            if (connection.buffered().empty() && !connection.fill())
                return false;
            const std::string_view data = connection.buffered();
            const size_t room = BufferedSocketStream::kBufferSize - run.size();
            const size_t take = static_cast<size_t>(std::min<uint64_t>({ data.size(), remaining, room }));
            if (take == 0)
                return false; // a consumer that keeps a whole run back
            run.append(data.data(), take);
            connection.consume(take);
            remaining -= take;
            // Handing over at half the buffer's size keeps small chunks from costing a call each.
            // A body that stays below it reaches the consumer in the final call.
            if (run.size() >= BufferedSocketStream::kBufferSize / 2 && !hand(false))
                return false;
        }
        // The chunk's data must be followed at once by CRLF, hence the limit of 0.
        const auto end = bufferedLine(connection, 0);
        if (!end || *end != 0)
            return false;
        connection.consume(2);
    }
}
} // namespace

// What is buffered must begin with the body, so the head has to be read first. After a chunked
// body fails, endBody() is not called and the connection is not used for another request.
bool readRequestBody(BufferedSocketStream& connection, const BodyFraming& framing, uint64_t limit,
                     const BodyConsumer& consume)
{
    const bool read = framing.chunked ? readChunkedBody(connection, limit, consume)
                                      : readLengthBody(connection, framing.length, consume);
    if (read)
        connection.endBody();
    return read;
}

bool skipRequestBody(BufferedSocketStream& connection, const BodyFraming& framing, uint64_t limit)
{
    // Using each window whole keeps the run empty. The limit binds chunked bodies alone; a
    // declared length is read to its end whatever its size.
    return readRequestBody(connection, framing, limit, [](const char*, size_t size, bool) { return size; });
}
