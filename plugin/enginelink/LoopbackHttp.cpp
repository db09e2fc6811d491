/*
 * Carries out one request and reply over a fresh non-blocking TCP socket. exchange connects, sends
 * the request text, then feeds each received piece to an HttpReplyReader until that reports
 * complete or failed. When a socket call would block, waitFor polls in short slices, so that a
 * wait heeds both its deadline and the caller's stop check. The overall deadline is fixed at the
 * start, and each wait is cut to it.
 */
#include "enginelink/LoopbackHttp.h"

#include "enginelink/HttpReplyReader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace LoopbackHttp
{
namespace
{
double nowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

class Socket
{
public:
    Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    const int fd;
};

/** Waits for events on fd until they come, the deadline passes or the caller should
    stop; true when the events came. */
bool waitFor(int fd, short events, double deadline, const StopCheck& shouldStop)
{
    for (;;)
    {
        if (shouldStop && shouldStop())
            return false;
        const double left = deadline - nowMs();
        if (left <= 0.0)
            return false;
        pollfd p { fd, events, 0 };
        // The added 1 makes up for truncation: 0.4 ms left gives 1 rather than 0, which would make
        // poll return at once and the loop spin. With 500 ms left the slice is 21.
        const int slice = static_cast<int>(std::min(left, static_cast<double>(stopCheckMs))) + 1;
        const int r = ::poll(&p, 1, slice);
        // Errors and hang-ups also wake poll; the caller's next socket call brings them out.
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

bool connectTo(const Socket& s, const sockaddr_in& address, double connectDeadline, const StopCheck& shouldStop)
{
    if (s.fd < 0)
        return false;
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    if (! waitFor(s.fd, POLLOUT, connectDeadline, shouldStop))
        return false;
    // A non-blocking connect that failed also makes the socket writable, so the outcome is read
    // from SO_ERROR.
    int error = 0;
    socklen_t length = sizeof(error);
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

/** The end of one wait: stepMs from now, but never past the exchange's deadline. */
double stepDeadline(double deadline, int stepMs)
{
    // With the deadline 500 ms away and a step of 3000, the wait ends after 500.
    return std::min(deadline, nowMs() + stepMs);
}

bool sendAll(const Socket& s, const std::string& data, double deadline, int stepMs, const StopCheck& shouldStop)
{
    std::size_t sent = 0;
    while (sent < data.size())
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which by default ends the process. A send may take only part of the data, so
        // sent moves on by n.
        const auto n = ::send(s.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0)
        {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(s.fd, POLLOUT, stepDeadline(deadline, stepMs), shouldStop))
            continue;
        return false;
    }
    return true;
}
} // namespace

sockaddr_in loopback(int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Reply exchange(const sockaddr_in& address, const std::string& hostHeader, const std::string& method,
               const std::string& path, const std::string& payload, const std::string& contentType, const Limits& limits,
               const StopCheck& shouldStop)
{
    Reply reply;
    try
    {
        const double start = nowMs();
        const double deadline = start + limits.totalTimeoutMs;
        const double connectDeadline = std::min(deadline, start + limits.connectTimeoutMs);

        const Socket s;
        if (! connectTo(s, address, connectDeadline, shouldStop))
            return reply;

        std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nAccept: */*\r\n";
        if (limits.connectionClose)
            request += "Connection: close\r\n";
        // An empty POST still states a Content-Length of 0, so the server knows that no body
        // follows.
        if (! payload.empty() || method == "POST")
        {
            if (! contentType.empty())
                request += "Content-Type: " + contentType + "\r\n";
            request += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
        }
        request += "\r\n" + payload;
        if (! sendAll(s, request, deadline, limits.writeTimeoutMs, shouldStop))
            return reply;
        reply.connected = true;

        HttpReplyReader reader(limits.maxReplyBytes);
        char buffer[16 * 1024];
        for (;;)
        {
            HttpReplyReader::Progress progress = HttpReplyReader::Progress::more;
            // Reads first and waits only when nothing is there; each wait gets a new read limit,
            // within the fixed deadline.
            const auto n = ::recv(s.fd, buffer, sizeof(buffer), 0);
            if (n > 0)
            {
                progress = reader.take(buffer, static_cast<std::size_t>(n));
            }
            else if (n == 0)
            {
                // The end of the connection completes a body that has neither length nor chunks
                // and fails any other unfinished reply.
                progress = reader.closed();
            }
            else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            {
                if (! waitFor(s.fd, POLLIN, stepDeadline(deadline, limits.readTimeoutMs), shouldStop))
                    return reply;
                continue;
            }
            else
            {
                return reply;
            }

            if (progress == HttpReplyReader::Progress::complete)
            {
                reply.complete = true;
                reply.status = reader.status();
                reply.body = std::move(reader.body());
                return reply;
            }
            if (progress == HttpReplyReader::Progress::failed)
                return reply;
        }
    }
    catch (...)
    {
        // Running out of memory or a throwing stop check ends here; the fresh Reply drops even a
        // connected flag already set.
        return {};
    }
}
} // namespace LoopbackHttp
