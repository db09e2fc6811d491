/*
 * Serves an accepted socket through one buffered stream, so that bytes received past the end of a
 * request stay for the next one. process_and_close_socket() builds the stream, publishes it in a
 * thread-local pointer, waits for each request and hands it to the library's process_request().
 * Code running on that thread can fetch the stream with currentHttpConnection() and take the body
 * straight out of its buffer with readRequestBody(). The unread bytes are those from begin up to
 * end; reads use them up before they ask the socket again.
 */
#include "HttpConnection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Set only while this thread is inside process_and_close_socket(). It does not own the stream,
// which lives on that function's stack.
thread_local BufferedSocketStream* currentConnection = nullptr;

// Gives back poll()'s own result: above zero when the socket is ready, zero on a timeout, negative
// on an error. A hang-up or socket error also counts as ready; the recv() or send() that follows
// then reports it.
int pollFor(socket_t sock, short events, time_t sec, time_t usec)
{
    pollfd pfd { sock, events, 0 };
    // 5 s and 250000 us make 5250 ms. A remainder below a millisecond is dropped, so 0 s and 999
    // us only checks without waiting.
    const auto ms = static_cast<int>(sec * 1000 + usec / 1000);
    for (;;)
    {
        const int n = ::poll(&pfd, 1, ms);
        if (n < 0 && errno == EINTR)
            continue; // a signal restarts the whole wait, as the library's own wait does
        return n;
    }
}

// For a family other than IPv4 and IPv6 both outputs keep the caller's values. NI_NUMERICHOST
// keeps the address as digits, so no name lookup can delay a request.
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

// Clears the pointer on every way out, exceptions included. It resets to null rather than to an
// earlier value, so scopes must not nest on one thread.
struct ConnectionScope
{
    explicit ConnectionScope(BufferedSocketStream* stream) { currentConnection = stream; }
    ~ConnectionScope() { currentConnection = nullptr; }
};
} // namespace

BufferedSocketStream::BufferedSocketStream(socket_t s, time_t rs, time_t ru, time_t ws, time_t wu)
    : sock(s), readSec(rs), readUsec(ru), writeSec(ws), writeUsec(wu), buffer(new char[kBufferSize])
{
}

bool BufferedSocketStream::waitReadable(time_t sec, time_t usec) const
{
    return pollFor(sock, POLLIN, sec, usec) > 0;
}

bool BufferedSocketStream::is_readable() const
{
    // Buffered bytes have already left the kernel, so poll() would not report them; they have to
    // be checked first.
    return begin < end || waitReadable(readSec, readUsec);
}

bool BufferedSocketStream::is_writable() const
{
    return pollFor(sock, POLLOUT, writeSec, writeUsec) > 0;
}

// Adds the result of one recv() behind the unread bytes, without dropping any. False means a full
// buffer, a timeout, a closed connection or an error. The bytes may move, so pointers into the
// buffer taken earlier no longer hold.
bool BufferedSocketStream::fill()
{
    if (begin == end)
        begin = end = 0;
    else if (begin > 0)
    {
        // The two ranges can overlap, hence memmove. With begin 10 and end 100, the 90 unread
        // bytes go to the front and end becomes 90.
        std::memmove(buffer.get(), buffer.get() + begin, end - begin);
        end -= begin;
        begin = 0;
    }
    // The full buffer is tested first: a recv() with no room would return 0, which looks like a
    // closed connection.
    if (end == kBufferSize || !waitReadable(readSec, readUsec))
        return false;
    for (;;)
    {
        const ssize_t n = ::recv(sock, buffer.get() + end, kBufferSize - end, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        end += static_cast<size_t>(n);
        return true;
    }
}

// Returns what one source can give, often less than size: with 30 bytes buffered, a read of 100
// returns 30 and leaves the socket alone. Zero means the peer closed (or size was zero), -1 a
// timeout or an error.
ssize_t BufferedSocketStream::read(char* ptr, size_t size)
{
    if (size == 0)
        return 0;
    if (begin == end)
    {
        // A read at least as large as the buffer goes straight to the caller's memory and saves a
        // copy. Order is kept because the buffer is empty here.
        if (size >= kBufferSize)
        {
            if (!waitReadable(readSec, readUsec))
                return -1;
            for (;;)
            {
                const ssize_t n = ::recv(sock, ptr, size, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                return n;
            }
        }
        if (!waitReadable(readSec, readUsec))
            return -1;
        // Reset before receiving, so that a failed recv() leaves an empty buffer and not stale
        // positions.
        begin = end = 0;
        for (;;)
        {
            const ssize_t n = ::recv(sock, buffer.get(), kBufferSize, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n;
            end = static_cast<size_t>(n);
            break;
        }
    }
    const size_t n = std::min(size, end - begin);
    std::memcpy(ptr, buffer.get() + begin, n);
    begin += n;
    return static_cast<ssize_t>(n);
}

// One send() may take fewer bytes than asked; the caller continues from the returned count.
ssize_t BufferedSocketStream::write(const char* ptr, size_t size)
{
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

bool BufferedSocketStream::waitForRequest(time_t timeoutSec, const std::function<bool()>& keepWaiting)
{
    // The next request may have arrived together with the last one; polling the socket would then
    // wait for bytes that are already here.
    if (begin < end)
        return true;
    constexpr int kSliceMs = 50; // how soon a stopping server notices an idle connection
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    for (;;)
    {
        // Waiting in short slices lets keepWaiting() be asked about every 50 ms. The deadline is
        // checked after a slice, so even a timeout of zero waits one slice, and the end can come
        // up to about a slice late.
        const int n = pollFor(sock, POLLIN, 0, kSliceMs * 1000);
        if (n < 0)
            return false;
        if (n > 0)
            return true;
        if (!keepWaiting() || std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

bool QuorvinHttpServer::process_and_close_socket(socket_t sock)
{
    // Stays false when no request arrives at all; otherwise it holds the result of the last
    // request served.
    bool ok = false;
    {
        // The inner block ends the stream's life before the socket is shut down and closed.
        BufferedSocketStream stream(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                                    write_timeout_usec_);
        // Declared after the stream and so destroyed before it: the thread's pointer never refers
        // to a dead stream.
        const ConnectionScope scope(&stream);
        const auto serving = [this] { return svr_sock_ != INVALID_SOCKET; };
        // One stream for the whole connection, so that bytes of the next request received with
        // this one are kept for it.
        for (size_t remaining = keep_alive_max_count_;
             remaining > 0 && serving() && stream.waitForRequest(keep_alive_timeout_sec_, serving); --remaining)
        {
            bool closed = false;
            // With a maximum of 5, remaining runs from 5 to 1, and the fifth request tells the
            // library that it is the last on this connection.
            ok = process_request(stream, remaining == 1, closed, nullptr);
            if (!ok || closed || stream.closeRequested())
                break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

BufferedSocketStream* currentHttpConnection()
{
    return currentConnection;
}

void closeConnectionAfterReply(httplib::Response& res)
{
    // The header tells the client, the flag on the stream ends the loop in
    // process_and_close_socket(). Off a serving thread only the header is set.
    res.set_header("Connection", "close");
    if (currentConnection != nullptr)
        currentConnection->closeAfterReply();
}

// Offers the body to consume(data, size, last) in windows, and consume returns how many bytes it
// used, or npos to give up. A length of zero succeeds without a call. A consumer that keeps asking
// for more than the buffer can hold fails, because fill() refuses a full buffer.
bool readRequestBody(BufferedSocketStream& connection, uint64_t length,
                     const std::function<size_t(const char*, size_t, bool)>& consume)
{
    uint64_t remaining = length;
    bool needMore = connection.buffered().empty();
    while (remaining > 0)
    {
        if (needMore && !connection.fill())
            return false;
        const std::string_view data = connection.buffered();
        // Capped at the body's end: with 100 bytes to go and 150 buffered, the window is 100 with
        // last set, and the other 50 stay for the next request.
        const size_t window = static_cast<size_t>(std::min<uint64_t>(data.size(), remaining));
        const bool last = window == remaining;
        const size_t used = consume(data.data(), window, last);
        if (used == std::string_view::npos || used > window)
            return false;
        connection.consume(used);
        remaining -= used;
        // Unused bytes are kept; more are needed before the consumer can go on.
        needMore = used == 0 || used == window;
        // The consumer wants more, but it has already seen the body's final byte, so waiting could
        // not help.
        if (used == 0 && last)
            return false;
    }
    return true;
}

// Takes every window whole, which leaves the stream at the first byte after the body.
bool skipRequestBody(BufferedSocketStream& connection, uint64_t length)
{
    return readRequestBody(connection, length, [](const char*, size_t size, bool) { return size; });
}
