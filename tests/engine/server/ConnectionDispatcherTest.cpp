// The connection watcher with short time limits: heads that never complete are dropped, an
// address over its limit gives up its idle connections, or one whose body is behind the
// minimum rate, or is refused, and kept-alive connections carry further requests.

#include "server/ConnectionDispatcher.h"
#include "server/RequestHead.h"

#include "WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace
{
using namespace std::chrono_literals;

struct Watched : ::testing::Test
{
    int listener = -1;
    int port = 0;
    std::atomic<bool> accepting { true };
    std::thread acceptor;
    std::unique_ptr<ConnectionDispatcher> dispatcher;
    std::atomic<int> served { 0 };

    /** A request body being read, by the port of the connection's peer. */
    struct Body
    {
        BufferedSocketStream* stream = nullptr; // while its worker reads it
        size_t read = 0;
    };
    std::mutex bodiesLock;
    std::map<int, Body> bodies;

    /** Runs once, on the watcher's thread, just before it admits the next new connection. */
    std::mutex armedLock;
    std::function<void()> armed;
    void beforeNextAdmission(std::function<void()> step)
    {
        const std::lock_guard lock(armedLock);
        armed = std::move(step);
    }

    /** Starts the watcher; a receiveBuffer other than 0 is the accepted connections' kernel
        receive buffer, so that a peer's large body is still being sent when it is answered. */
    void start(ConnectionDispatcher::Settings settings, int receiveBuffer = 0)
    {
        settings.beforeAdmitting = [this] {
            std::function<void()> step;
            {
                const std::lock_guard lock(armedLock);
                step = std::exchange(armed, nullptr);
            }
            if (step)
                step();
        };
        dispatcher = std::make_unique<ConnectionDispatcher>(settings, [this](BufferedSocketStream& c, bool) {
            // Answer each request once its body (of a Content-Length, if any) is read, and keep the
            // connection.
            const auto head = c.buffered().substr(0, c.buffered().find("\r\n\r\n") + 4);
            const auto framing = request_head::framing(head);
            const bool refused = head.rfind("POST /refuse ", 0) == 0;
            c.consume(head.size());
            if (refused)
            {
                // Answered before its body is read, and the connection ends.
                const std::string reply = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno";
                c.write(reply.data(), reply.size());
                return false;
            }
            if (framing.kind == RequestFraming::Kind::length)
            {
                std::string ip;
                int peerPort = 0;
                c.get_remote_ip_and_port(ip, peerPort);
                {
                    const std::lock_guard lock(bodiesLock);
                    bodies[peerPort] = Body { &c, 0 };
                }
                const bool read = readRequestBody(c, BodyFraming { false, framing.length }, framing.length,
                                                  [&](const char*, size_t size, bool) {
                                                      const std::lock_guard lock(bodiesLock);
                                                      bodies[peerPort].read += size;
                                                      return size;
                                                  });
                {
                    const std::lock_guard lock(bodiesLock);
                    bodies[peerPort].stream = nullptr;
                }
                if (!read)
                    return false;
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            ++served;
            return c.write(reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
        });
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ASSERT_EQ(0, ::listen(listener, 64));
        socklen_t length = sizeof(addr);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
        port = ntohs(addr.sin_port);
        acceptor = std::thread([this] {
            while (accepting)
            {
                pollfd pfd { listener, POLLIN, 0 };
                if (::poll(&pfd, 1, 20) > 0)
                    dispatcher->adopt(::accept(listener, nullptr, nullptr));
            }
        });
    }

    ~Watched() override
    {
        accepting = false;
        if (acceptor.joinable())
            acceptor.join();
        if (dispatcher)
            dispatcher->shutdown();
        if (listener >= 0)
            ::close(listener);
    }

    /** A connection from `source`: 127.0.0.1 is the loopback peer, any other 127.x address a network peer. */
    int connectFrom(const char* source)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        return fd;
    }

    static void send(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    /** What arrives until the peer closes or `limit` passes; `closed` says which. */
    static std::string receive(int fd, bool& closed, std::chrono::milliseconds limit = 5000ms)
    {
        std::string out;
        closed = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd pfd { fd, POLLIN, 0 };
            if (::poll(&pfd, 1, 20) <= 0)
            {
                if (!out.empty() && out.find("\r\n\r\n") != std::string::npos && out.size() >= out.find("\r\n\r\n") + 6)
                    return out;
                continue;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
            {
                closed = true;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    /** Bytes sent on fd that the other end's kernel has not acknowledged yet. */
    static int unacknowledged(int fd)
    {
        int pending = -1;
        return ::ioctl(fd, SIOCOUTQ, &pending) == 0 ? pending : -1;
    }

    static bool isClosed(int fd)
    {
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }

    static int localPort(int fd)
    {
        sockaddr_in addr {};
        socklen_t length = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
        return ntohs(addr.sin_port);
    }

    /** How much of the body sent on fd its worker has read so far. */
    size_t bodyRead(int fd)
    {
        const std::lock_guard lock(bodiesLock);
        const auto it = bodies.find(localPort(fd));
        return it == bodies.end() ? 0 : it->second.read;
    }

    /** Whether the body sent on fd, still being read, is behind the minimum rate now. */
    bool bodyIsBehind(int fd)
    {
        const std::lock_guard lock(bodiesLock);
        const auto it = bodies.find(localPort(fd));
        return it != bodies.end() && it->second.stream != nullptr
               && it->second.stream->bodyIsBehind(std::chrono::steady_clock::now());
    }
};

TEST_F(Watched, HeadThatNeverCompletesIsDropped)
{
    ConnectionDispatcher::Settings settings;
    settings.headTimeout = 300ms;
    start(settings);
    const int fd = connectFrom("127.0.0.2");
    send(fd, "GET / HTTP/1.1\r\n");
    bool closed = false;
    // Trickling keeps each read short but the head's whole time is bounded.
    for (int i = 0; i < 200 && !closed; ++i)
    {
        send(fd, "X");
        std::this_thread::sleep_for(20ms);
        closed = isClosed(fd);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(0, served.load());
    ::close(fd);
}

TEST_F(Watched, KeptAliveConnectionCarriesFurtherRequests)
{
    start({});
    const int fd = connectFrom("127.0.0.1");
    for (int i = 0; i < 3; ++i)
    {
        send(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed = false;
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", receive(fd, closed));
        EXPECT_FALSE(closed);
    }
    ::close(fd);
}

TEST_F(Watched, AddressAtItsLimitGivesUpIdleConnectionsOrIsRefused)
{
    ConnectionDispatcher::Settings settings;
    settings.connectionsPerPeer = 3;
    start(settings);
    // Five idle connections, taken in the order they connected: the two oldest make room for
    // the newer ones.
    int idle[5];
    for (int& fd : idle)
        fd = connectFrom("127.0.0.2");
    bool closed = false;
    for (int i = 0; i < 2; ++i)
    {
        receive(idle[i], closed);
        EXPECT_TRUE(closed) << i;
    }
    for (int i = 2; i < 5; ++i)
    {
        send(idle[i], "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", receive(idle[i], closed)) << i;
    }
    // Three connections in the middle of a head are not idle, although the watcher has not
    // read what arrived yet: it arrives while the watcher is about to admit a fourth, which is
    // refused.
    beforeNextAdmission([&] {
        for (int i = 2; i < 5; ++i)
        {
            send(idle[i], "GET / HTTP/1.1\r\n");
            // Acknowledged: the bytes wait in the watcher's socket, unread.
            EXPECT_TRUE(qvtest::waitFor([&] { return unacknowledged(idle[i]) == 0; })) << i;
        }
    });
    const int extra = connectFrom("127.0.0.2");
    const std::string refusal = receive(extra, closed);
    EXPECT_EQ(0u, refusal.rfind("HTTP/1.1 503 ", 0)) << refusal;
    EXPECT_TRUE(closed);
    // Read by now or not, they stay where they are: a fifth is refused as well.
    const int another = connectFrom("127.0.0.2");
    const std::string again = receive(another, closed);
    EXPECT_EQ(0u, again.rfind("HTTP/1.1 503 ", 0)) << again;
    EXPECT_TRUE(closed);
    ::close(another);
    // Another address and loopback are not affected.
    for (const char* source : { "127.0.0.3", "127.0.0.1" })
    {
        const int fd = connectFrom(source);
        send(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", receive(fd, closed)) << source;
        ::close(fd);
    }
    for (int fd : idle)
        ::close(fd);
    ::close(extra);
}
TEST_F(Watched, AllAddressesAtTheirLimitGiveUpTheOldestIdleConnection)
{
    ConnectionDispatcher::Settings settings;
    settings.connectionsPerPeer = 3;
    settings.networkConnections = 4;
    start(settings);
    int held[4];
    const char* sources[] = { "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3" };
    for (int i = 0; i < 4; ++i)
        held[i] = connectFrom(sources[i]);
    // A further address still gets in, in the place of the oldest idle connection.
    const int fd = connectFrom("127.0.0.4");
    send(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", receive(fd, closed));
    receive(held[0], closed);
    EXPECT_TRUE(closed);
    for (int i = 1; i < 4; ++i)
        EXPECT_FALSE(isClosed(held[i])) << i;
    for (int h : held)
        ::close(h);
    ::close(fd);
}
TEST_F(Watched, BodyBehindTheMinimumRateGivesUpItsPlace)
{
    ConnectionDispatcher::Settings settings;
    settings.connectionsPerPeer = 2;
    settings.bodyPace.grace = 20ms;
    start(settings);
    // Two bodies still arriving: the first well ahead of the rate (half a megabyte pays for
    // half a minute), the second stalled after its first bytes and soon past its grace.
    const std::string ahead(512 * 1024, 'q');
    const int quick = connectFrom("127.0.0.2");
    send(quick, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(ahead.size() + 1) + "\r\n\r\n" + ahead);
    ASSERT_TRUE(qvtest::waitFor([&] { return bodyRead(quick) == ahead.size(); }));
    const int slow = connectFrom("127.0.0.2");
    send(slow, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
    ASSERT_TRUE(qvtest::waitFor([&] { return bodyRead(slow) == 2 && bodyIsBehind(slow); }));
    EXPECT_FALSE(bodyIsBehind(quick));

    // The address is at its limit with no idle connection: the stalled body makes room.
    bool closed = false;
    const int fd = connectFrom("127.0.0.2");
    send(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", receive(fd, closed));
    receive(slow, closed);
    EXPECT_TRUE(closed);
    EXPECT_FALSE(isClosed(quick));
    send(quick, "!");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", receive(quick, closed));
    for (int f : { slow, quick, fd })
        ::close(f);
}

TEST_F(Watched, RefusedBodyIsDrainedSoThePeerReadsItsReply)
{
    start({}, 16 * 1024);
    const std::string body(256 * 1024, 'b');
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno";
    for (const char* source : { "127.0.0.1", "127.0.0.2" })
    {
        // The whole body is sent before the reply is read, and none of it is read by the
        // handler: closing at once would reset the connection behind the reply.
        const int fd = connectFrom(source);
        const int sendBuffer = 16 * 1024; // with the small receive buffer: most of the body waits
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        const std::string request =
            "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        EXPECT_EQ(static_cast<ssize_t>(request.size()), sent) << source << ": " << std::strerror(errno);
        std::string reply;
        int error = 0;
        for (char buf[4096];;)
        {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
            {
                error = n < 0 ? errno : 0;
                break;
            }
            reply.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(0, error) << source << ": " << std::strerror(error);
        EXPECT_EQ(refusal, reply) << source;
        ::close(fd);
    }
}

TEST_F(Watched, DrainingConnectionGivesUpItsPlace)
{
    ConnectionDispatcher::Settings settings;
    settings.connectionsPerPeer = 2;
    start(settings);
    // Refused with their bodies unread, and kept open by their peer: drained for a while.
    const std::string refused = "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab";
    int draining[3];
    bool closed = false;
    for (int& fd : draining)
    {
        fd = connectFrom("127.0.0.2");
        send(fd, refused);
        EXPECT_EQ(0u, receive(fd, closed).rfind("HTTP/1.1 403 ", 0));
        EXPECT_TRUE(closed); // the write side is shut at once
    }
    // The same address gets in at once, up to its limit, while they drain.
    int next[2];
    for (int& fd : next)
    {
        fd = connectFrom("127.0.0.2");
        send(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", receive(fd, closed));
    }
    // Drains are bounded as connections are: two still take what their peer sends, the third
    // was closed without one, and a byte sent to it provokes a reset.
    for (int fd : draining)
        send(fd, "d");
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(1, ::send(draining[i], "d", 1, MSG_NOSIGNAL | MSG_DONTWAIT)) << i;
    EXPECT_GT(0, ::send(draining[2], "d", 1, MSG_NOSIGNAL | MSG_DONTWAIT));
    for (int fd : draining)
        ::close(fd);
    for (int fd : next)
        ::close(fd);
}

TEST_F(Watched, DrainIsBoundedInBytesAndTime)
{
    start({});
    const std::string head = "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n";
    // A peer that floods past the byte limit, and one that trickles within it for as long as it
    // is let: each is ended by the watcher, the first by what it sent, the second by time.
    const int flood = connectFrom("127.0.0.2");
    const int trickle = connectFrom("127.0.0.2");
    send(flood, head);
    send(trickle, head);
    bool closed = false;
    EXPECT_EQ(0u, receive(trickle, closed).rfind("HTTP/1.1 403 ", 0));
    std::atomic<bool> flooded { false };
    std::thread flooder([&] {
        const std::string block(64 * 1024, 'f');
        while (::send(flood, block.data(), block.size(), MSG_NOSIGNAL) > 0)
        {
        }
        flooded = true;
    });
    EXPECT_TRUE(qvtest::waitFor([&] { return flooded.load(); }, 20000));
    // Once the connection is gone, a byte sent provokes a reset and the next send fails.
    EXPECT_TRUE(qvtest::waitFor([&] { return ::send(trickle, "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0; }, 20000));
    if (!flooded)
        ::shutdown(flood, SHUT_RDWR);
    flooder.join();
    ::close(flood);
    ::close(trickle);
}

} // namespace
