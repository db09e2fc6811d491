#include "enginelink/LoopbackHttp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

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
        const int slice = static_cast<int>(std::min(left, static_cast<double>(stopCheckMs))) + 1;
        const int r = ::poll(&p, 1, slice);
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
    int error = 0;
    socklen_t length = sizeof(error);
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

/** The end of one wait: stepMs from now, but never past the exchange's deadline. */
double stepDeadline(double deadline, int stepMs)
{
    return std::min(deadline, nowMs() + stepMs);
}

bool sendAll(const Socket& s, const std::string& data, double deadline, int stepMs, const StopCheck& shouldStop)
{
    std::size_t sent = 0;
    while (sent < data.size())
    {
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

/** The reply's framing, once its header block has arrived. */
struct Head
{
    std::size_t bodyStart = 0;
    int status = 0;
    long long contentLength = -1;
    bool chunked = false;
};

/** ASCII lower case; every other byte stays as it is. */
std::string lowerAscii(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool allDigits(const std::string& text)
{
    return ! text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

/** The head is taken as bytes: the fields it looks at are ASCII, and whatever else a
    server sends there (any byte at all) never becomes text. */
bool parseHead(const std::string& data, Head& head)
{
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos)
        return false;
    head.bodyStart = end + 4;

    std::size_t at = 0;
    bool statusLine = true;
    while (at <= end)
    {
        auto lineEnd = data.find("\r\n", at);
        if (lineEnd == std::string::npos || lineEnd > end)
            lineEnd = end;
        const auto line = data.substr(at, lineEnd - at);
        at = lineEnd + 2;
        if (statusLine)
        {
            statusLine = false;
            // "HTTP/1.1 200 Reason": the digits after the first space.
            const auto space = line.find(' ');
            if (space != std::string::npos)
            {
                const auto code = line.substr(space + 1, 3);
                if (code.size() == 3 && allDigits(code))
                    head.status = std::stoi(code);
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const auto name = lowerAscii(trimmed(line.substr(0, colon)));
        const auto value = trimmed(line.substr(colon + 1));
        if (name == "content-length" && allDigits(value))
            head.contentLength = value.size() > 18 ? std::numeric_limits<long long>::max() : std::stoll(value);
        else if (name == "transfer-encoding" && lowerAscii(value).find("chunked") != std::string::npos)
            head.chunked = true;
    }
    return true;
}

enum class Chunks
{
    incomplete,
    complete,
    malformed
};

/** Decodes a chunked body that starts at from; complete once the last chunk arrived. */
Chunks decodeChunked(const std::string& data, std::size_t from, std::string& body)
{
    body.clear();
    std::size_t at = from;
    for (;;)
    {
        const auto lineEnd = data.find("\r\n", at);
        if (lineEnd == std::string::npos)
            return data.size() - at > 32 ? Chunks::malformed : Chunks::incomplete;
        const auto sizeText = data.substr(at, lineEnd - at);
        char* parsedTo = nullptr;
        const unsigned long long size = std::strtoull(sizeText.c_str(), &parsedTo, 16);
        if (parsedTo == sizeText.c_str() || size > (1ull << 40))
            return Chunks::malformed;
        at = lineEnd + 2;
        if (size == 0)
            return Chunks::complete;
        if (data.size() < at + size + 2)
            return Chunks::incomplete;
        body.append(data, at, static_cast<std::size_t>(size));
        at += static_cast<std::size_t>(size) + 2;
    }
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

        const std::size_t rawLimit = limits.maxReplyBytes + framingAllowance;
        std::string data;
        std::string decoded;
        Head head;
        bool haveHead = false;
        char buffer[16 * 1024];
        for (;;)
        {
            bool closed = false;
            const auto n = ::recv(s.fd, buffer, sizeof(buffer), 0);
            if (n > 0)
            {
                data.append(buffer, static_cast<std::size_t>(n));
                if (data.size() > rawLimit)
                    return reply;
            }
            else if (n == 0)
            {
                closed = true;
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

            if (! haveHead)
            {
                haveHead = parseHead(data, head);
                if (! haveHead)
                {
                    if (closed || data.size() > framingAllowance)
                        return reply;
                    continue;
                }
                if (head.contentLength > static_cast<long long>(limits.maxReplyBytes))
                    return reply;
            }

            const std::size_t received = data.size() - head.bodyStart;
            bool done = false;
            if (head.chunked)
            {
                const auto state = decodeChunked(data, head.bodyStart, decoded);
                if (state == Chunks::malformed || decoded.size() > limits.maxReplyBytes)
                    return reply;
                done = state == Chunks::complete;
                if (done)
                    data = decoded;
            }
            else if (head.contentLength >= 0)
            {
                done = received >= static_cast<std::size_t>(head.contentLength);
                if (done)
                    data = data.substr(head.bodyStart, static_cast<std::size_t>(head.contentLength));
            }
            else if (closed)
            {
                if (received > limits.maxReplyBytes)
                    return reply;
                data = data.substr(head.bodyStart);
                done = true;
            }

            if (done)
            {
                reply.complete = true;
                reply.status = head.status;
                reply.body = std::move(data);
                return reply;
            }
            if (closed)
                return reply;
        }
    }
    catch (...)
    {
        return {};
    }
}
} // namespace LoopbackHttp
