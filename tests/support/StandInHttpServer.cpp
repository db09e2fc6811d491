/*
 * Listens on a loopback port and runs each accepted connection on a thread of its own, which reads
 * the request, records it, lets a behaviour write to the raw socket and then closes it. One lock
 * guards the connection and request lists that the accept thread, the handlers and the test's
 * calls share. Stopping sets a flag that the accept loop and the waiting behaviours poll, shuts
 * the open sockets down to wake blocked handlers, and joins the threads before the listener
 * closes.
 */
#include "StandInHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qvtest
{
namespace
{
/** Reads a request's header block and its Content-Length body, for at most 2 s. */
std::string readRequest(int fd)
{
    // A timeout or an early close returns whatever has arrived, so the recorded request may be
    // partial or empty.
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto headerEnd = data.find("\r\n\r\n");
        if (headerEnd != std::string::npos)
        {
            // Without the header the body counts as empty. With the blank line found at 100 and a
            // length of 20, the request is complete at 124 bytes. A match beyond headerEnd belongs
            // to the body and is ignored.
            std::size_t length = 0;
            const auto at = data.find("Content-Length: ");
            if (at != std::string::npos && at < headerEnd)
                length = std::stoul(data.substr(at + 16));
            if (data.size() >= headerEnd + 4 + length)
                return data;
        }
        // The short wait brings the loop back to its deadline even when the client sends nothing.
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

/** True when a TCP connection to 127.0.0.1:port is accepted. */
bool connectsTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

/** Sleeps ms, or less once the server stops. */
void nap(StandInHttpServer& server, int ms)
{
    // Sleeps in steps of at most 5 ms, so a long interval does not hold up stop(), which joins the
    // handler.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (! server.stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
}
} // namespace

StandInHttpServer::StandInHttpServer(int port, Behaviour b) : behaviour(std::move(b))
{
    // When listening fails no thread starts, and stop() finds nothing to join.
    if (listenOn(port, 16))
        acceptor = std::thread([this] { acceptLoop(); });
}

StandInHttpServer::StandInHttpServer(int port, NeverAccepts)
{
    // Linux still queues one completed connection at a backlog of 0. The filler takes that place,
    // and as no accept loop runs here, it is never freed.
    if (! listenOn(port, 0))
        return;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(boundPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fillerFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fillerFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        ADD_FAILURE() << "cannot fill the listen queue of port " << boundPort << ": " << std::strerror(errno);
        stop();
    }
}

bool StandInHttpServer::listenOn(int port, int backlog)
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // SO_REUSEADDR, as the engine's listener sets it, or the connections this one leaves in
    // TIME_WAIT keep the engine started next from binding the port for a while. With SO_REUSEPORT a second listener would share the port silently, so a port
    // that anything still listens on is refused first.
    if (port != 0 && connectsTo(port))
    {
        ADD_FAILURE() << "something already listens on port " << port;
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listenFd, backlog) != 0)
    {
        ADD_FAILURE() << "stand-in server cannot listen on port " << port << ": " << std::strerror(errno);
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    // For port 0 the system picks the port at bind, so the real number has to be read back.
    socklen_t length = sizeof(address);
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    boundPort = ntohs(address.sin_port);
    return true;
}

StandInHttpServer::~StandInHttpServer()
{
    stop();
}

void StandInHttpServer::stop()
{
    // Only the first call does the work; the destructor's call after an explicit stop() returns
    // here.
    if (stopFlag.exchange(true))
        return;
    // The acceptor ends first, so no handler can be added after the list is swapped out below.
    if (acceptor.joinable())
        acceptor.join();
    // Handlers take the lock to finish, so joining them while holding it would deadlock; they are
    // moved out and joined after its release.
    std::vector<std::thread> toJoin;
    {
        const std::lock_guard<std::mutex> guard(lock);
        // Wakes handlers blocked in a receive or send. A listed descriptor is still open, because
        // a handler unlists and closes it under this same lock.
        for (const int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
        toJoin.swap(handlers);
    }
    for (auto& t : toJoin)
        t.join();
    if (fillerFd >= 0)
        ::close(fillerFd);
    fillerFd = -1;
    if (listenFd >= 0)
        ::close(listenFd);
    listenFd = -1;
}

void StandInHttpServer::acceptLoop()
{
    while (! stopFlag.load())
    {
        // The 20 ms limit lets the loop see stopFlag when no client connects.
        pollfd p { listenFd, POLLIN, 0 };
        if (::poll(&p, 1, 20) <= 0)
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++connectionCount;
        // Held until the thread is stored, so stop() finds a descriptor and its handler together.
        const std::lock_guard<std::mutex> guard(lock);
        openFds.push_back(fd);
        handlers.emplace_back([this, fd] {
            const auto request = readRequest(fd);
            {
                const std::lock_guard<std::mutex> g(lock);
                // The size before the push is the index of the entry about to be added; received
                // and peerClosed must grow together for it to fit both.
                receivedByFd.emplace_back(fd, received.size());
                received.push_back(request);
                peerClosed.push_back(false);
            }
            behaviour(fd, request, *this);
            ::shutdown(fd, SHUT_RDWR);
            // Unlisting and closing form one locked step: once closed, the number may be given to
            // a new connection, and a stale entry would then point at the wrong request.
            const std::lock_guard<std::mutex> g(lock);
            std::erase(openFds, fd);
            std::erase_if(receivedByFd, [fd](const auto& entry) { return entry.first == fd; });
            ::close(fd);
        });
    }
}

std::vector<std::string> StandInHttpServer::requests() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return received;
}

std::vector<std::string> StandInHttpServer::closedByPeer() const
{
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> closed;
    for (std::size_t i = 0; i < received.size(); ++i)
        if (peerClosed[i])
            closed.push_back(received[i]);
    return closed;
}

std::vector<std::string> StandInHttpServer::heldOpen() const
{
    // A connection's descriptor stays open while it is listed here, so it is still the
    // connection's own under the lock.
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> open;
    for (const auto& [fd, index] : receivedByFd)
        if (! peerHasClosed(fd))
            open.push_back(received[index]);
    return open;
}

void StandInHttpServer::notePeerClosed(int fd)
{
    // The server's own shutdown looks like a close by the peer. stop() sets the flag before it
    // shuts sockets down, so those closes are not recorded.
    if (stopping())
        return;
    const std::lock_guard<std::mutex> guard(lock);
    for (const auto& [open, index] : receivedByFd)
        if (open == fd)
            peerClosed[index] = true;
}

bool StandInHttpServer::peerHasClosed(int fd)
{
    // POLLRDHUP shows that the peer has finished sending even while unread data is still queued.
    pollfd p { fd, static_cast<short>(POLLIN | POLLRDHUP), 0 };
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        return true;
    // Readable may mean data or end of stream. Peeking tells them apart without consuming the
    // byte: 0 is the end, while an error that only means "nothing now" is not a close.
    char byte = 0;
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool StandInHttpServer::sendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    while (sent < data.size())
    {
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end
        // the test program. A send may take only part of the data, hence the loop.
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string StandInHttpServer::reply(int status, const std::string& body, const std::string& contentType)
{
    // "Connection: close" agrees with the handler, which closes the socket as soon as the
    // behaviour returns.
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size())
           + "\r\nConnection: close\r\n\r\n" + body;
}

StandInHttpServer::Behaviour StandInHttpServer::answer(const std::string& body, int status)
{
    return [body, status](int fd, const std::string&, StandInHttpServer&) { sendAll(fd, reply(status, body)); };
}

StandInHttpServer::Behaviour StandInHttpServer::route(std::vector<std::pair<std::string, std::function<std::string()>>> routes)
{
    return [routes](int fd, const std::string& request, StandInHttpServer&) {
        const auto line = request.substr(0, request.find("\r\n"));
        // The spaces on both sides demand the whole target: "/a" matches "GET /a HTTP/1.1" but not
        // "/ab" or "/a?x=1". The body function runs anew for each request, on the handler's
        // thread.
        for (const auto& [path, body] : routes)
            if (line.find(" " + path + " ") != std::string::npos)
            {
                sendAll(fd, reply(200, body()));
                return;
            }
        sendAll(fd, reply(404, "{}"));
    };
}

StandInHttpServer::Behaviour StandInHttpServer::hang()
{
    return [](int fd, const std::string&, StandInHttpServer& server) {
        while (! server.stopping())
        {
            if (peerHasClosed(fd))
                return server.notePeerClosed(fd);
            nap(server, 20);
        }
    };
}

StandInHttpServer::Behaviour StandInHttpServer::trickle(int intervalMs)
{
    return [intervalMs](int fd, const std::string&, StandInHttpServer& server) {
        // An opening brace followed only by spaces leaves the client with JSON that is never
        // complete.
        if (! sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"))
            return;
        while (! server.stopping())
        {
            if (peerHasClosed(fd) || ! sendAll(fd, " "))
                return server.notePeerClosed(fd);
            nap(server, intervalMs);
        }
    };
}

StandInHttpServer::Behaviour StandInHttpServer::flood(long long totalBytes, bool announceLength)
{
    return [totalBytes, announceLength](int fd, const std::string&, StandInHttpServer& server) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
        // Without a length, the client learns the end of the body only from the connection
        // closing.
        if (announceLength)
            head += "Content-Length: " + std::to_string(totalBytes) + "\r\n";
        if (! sendAll(fd, head + "\r\n"))
            return;
        // A total of 1 MiB takes 16 blocks, with the stop flag checked before each. A send blocked
        // on a slow reader is released by the shutdown in stop().
        const std::string block(64 * 1024, ' ');
        for (long long sent = 0; sent < totalBytes && ! server.stopping(); sent += static_cast<long long>(block.size()))
            if (! sendAll(fd, block))
                return;
    };
}

StandInHttpServer::Behaviour StandInHttpServer::garbage()
{
    return [](int fd, const std::string&, StandInHttpServer&) {
        std::string noise;
        // The factor is odd, so every 256 steps run through all byte values once, the same on each
        // run: 0x00, 0xEF, 0xDE and so on. The leading zero byte already rules out an HTTP status
        // line.
        for (int i = 0; i < 4096; ++i)
            noise += static_cast<char>((i * 7919) & 0xFF);
        sendAll(fd, noise);
    };
}
} // namespace qvtest
