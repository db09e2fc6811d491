#include "server/ConnectionDispatcher.h"

#include "server/RequestHead.h"
#include "server/WorkerPool.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr auto kDrainTime = std::chrono::seconds(1); // a refused peer's last bytes, so it sees the answer
constexpr size_t kDrainLimit = 1 << 20;
constexpr int kMaxPollWaitMs = 1000;

struct Connection
{
    int sock = -1;
    std::unique_ptr<BufferedSocketStream> stream;
    std::string peer;
    bool loopback = false;
    bool fresh = true;     // accepted, not yet admitted
    bool counted = false;  // admitted: holds a place in its peer's count
    bool drainCounted = false; // draining: holds a place among its peer's drains instead
    size_t served = 0;
    Clock::time_point waitingSince;
    Clock::time_point firstByte;
    bool receiving = false; // bytes of the next head have arrived
    bool draining = false;  // refused: answered, reading what the peer still sends until it stops
    Clock::time_point drainUntil;
    size_t drained = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

/** Places held, per address and per group (loopback, every other address together). */
struct Places
{
    std::map<std::string, size_t> byPeer;
    size_t network = 0;
    size_t loopback = 0;

    size_t inGroupOf(const Connection& c) const { return c.loopback ? loopback : network; }
    size_t ofPeer(const Connection& c) const
    {
        const auto it = byPeer.find(c.peer);
        return it == byPeer.end() ? 0 : it->second;
    }
    void take(const Connection& c)
    {
        ++byPeer[c.peer];
        ++(c.loopback ? loopback : network);
    }
    void give(const Connection& c)
    {
        --(c.loopback ? loopback : network);
        const auto it = byPeer.find(c.peer);
        if (it != byPeer.end() && --it->second == 0)
            byPeer.erase(it);
    }
};

std::string peerAddress(int sock)
{
    sockaddr_storage addr {};
    socklen_t length = sizeof(addr);
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return {};
    std::array<char, NI_MAXHOST> text {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), length, text.data(), text.size(), nullptr, 0,
                      NI_NUMERICHOST)
        != 0)
        return {};
    return text.data();
}

/** The addresses the request guard takes for loopback, and no others. */
bool isLoopbackPeer(const std::string& peer)
{
    return peer == "127.0.0.1" || peer == "::1" || peer == "::ffff:127.0.0.1";
}

const char* refusalFor(request_head::Outcome outcome)
{
    switch (outcome)
    {
        case request_head::Outcome::requestLineTooLong:
            return "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        case request_head::Outcome::headTooLarge:
            return "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        default:
            return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    }
}

const char* const kBusyReply = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

void sendQuietly(int sock, const char* text)
{
    const std::string_view reply(text);
    (void) ::send(sock, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void closeSocket(int sock)
{
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}
} // namespace

struct ConnectionDispatcher::Impl
{
    Impl(Settings s, RequestHandler h)
        : settings(s), handler(std::move(h)), loopbackWorkers(s.loopbackConnections),
          networkWorkers(s.networkConnections)
    {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        poller = std::thread([this] { pollLoop(); });
    }

    ~Impl()
    {
        shutdown();
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void wake()
    {
        const uint64_t one = 1;
        (void) ::write(wakeFd, &one, sizeof(one));
    }

    void adopt(int sock)
    {
        auto connection = std::make_shared<Connection>();
        connection->sock = sock;
        connection->peer = peerAddress(sock);
        connection->loopback = isLoopbackPeer(connection->peer);
        // Replies go out as soon as they are written, not after the peer's delayed ACK.
        const int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        {
            std::lock_guard lock(mutex);
            if (!stopping)
            {
                incoming.push_back(std::move(connection));
                wake();
                return;
            }
        }
        closeSocket(sock);
    }

    void shutdown()
    {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            stopping = true;
        }
        wake();
        if (poller.joinable())
            poller.join();
        loopbackWorkers.shutdown();
        networkWorkers.shutdown();
    }

    bool isStopping()
    {
        std::lock_guard lock(mutex);
        return stopping;
    }

    /** Gives up a connection's place; with the mutex held. */
    void uncount(Connection& connection)
    {
        if (std::exchange(connection.counted, false))
            places.give(connection);
    }

    /** Gives up a connection's place among the drains; with the mutex held. */
    void uncountDrain(Connection& connection)
    {
        if (std::exchange(connection.drainCounted, false))
            drains.give(connection);
    }

    /** Closes a connection and gives up its place. The socket and stream are taken under the
        mutex, so the watcher never reaches them once they are gone (see evictSlowBody). */
    void close(const ConnectionPtr& connection)
    {
        std::lock_guard lock(mutex);
        closeLocked(*connection);
    }

    /** close() with the mutex held. */
    void closeLocked(Connection& connection)
    {
        uncount(connection);
        uncountDrain(connection);
        if (const int sock = std::exchange(connection.sock, -1); sock >= 0)
            closeSocket(sock);
        connection.stream.reset();
    }

    enum class Room
    {
        free,
        peerFull,  // this address holds its limit
        groupFull, // loopback, or all other addresses together, hold theirs
    };

    Room roomFor(const Connection& connection)
    {
        if (connection.loopback)
            return places.loopback >= settings.loopbackConnections ? Room::groupFull : Room::free;
        if (places.ofPeer(connection) >= settings.connectionsPerPeer)
            return Room::peerFull;
        return places.network >= settings.networkConnections ? Room::groupFull : Room::free;
    }

    /** Whether bytes the peer sent wait in the kernel, not yet read by the watcher. */
    static bool hasUnreadBytes(int sock)
    {
        char byte = 0;
        return ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    /** The oldest waiting connection that has received nothing of a request and matches. A
        request that has arrived but that the watcher has not read yet counts as received. */
    template <typename Match>
    std::vector<ConnectionPtr>::iterator oldestIdle(Match matches)
    {
        auto oldest = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
        {
            const Connection& c = **it;
            if (matches(c) && !c.receiving && !c.draining && c.stream && c.stream->buffered().empty()
                && (oldest == waiting.end() || c.waitingSince < (*oldest)->waitingSince) && !hasUnreadBytes(c.sock))
                oldest = it;
        }
        return oldest;
    }

    /** Ends a connection being served whose request body has fallen behind the minimum rate
        and gives up its place at once; its worker finds the connection ended and closes it. */
    template <typename Match>
    bool evictSlowBody(Match matches)
    {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        for (const auto& c : serving)
        {
            if (c->counted && c->sock >= 0 && c->stream && matches(*c) && c->stream->bodyIsBehind(now))
            {
                ::shutdown(c->sock, SHUT_RDWR);
                uncount(*c);
                return true;
            }
        }
        return false;
    }

    void admit(const ConnectionPtr& connection)
    {
        connection->fresh = false;
        for (;;)
        {
            Room room = Room::free;
            {
                std::lock_guard lock(mutex);
                room = roomFor(*connection);
                if (room == Room::free)
                {
                    places.take(*connection);
                    connection->counted = true;
                    break;
                }
            }
            // A new connection takes the place of the oldest idle one of its address, or, when
            // all addresses together are at their limit, of any address of its group.
            const auto victim = room == Room::peerFull
                                    ? oldestIdle([&](const Connection& c) { return c.peer == connection->peer; })
                                    : oldestIdle([&](const Connection& c) { return c.loopback == connection->loopback; });
            if (victim != waiting.end())
            {
                const ConnectionPtr old = *victim;
                waiting.erase(victim);
                close(old);
                continue;
            }
            const bool evicted = room == Room::peerFull
                                     ? evictSlowBody([&](const Connection& c) { return c.peer == connection->peer; })
                                     : evictSlowBody([&](const Connection& c) { return c.loopback == connection->loopback; });
            if (!evicted)
            {
                sendQuietly(connection->sock, kBusyReply);
                close(connection);
                return;
            }
        }
        connection->stream = std::make_unique<BufferedSocketStream>(connection->sock, settings.readSec,
                                                                    settings.readUsec, settings.writeSec,
                                                                    settings.writeUsec, settings.bodyPace);
        // What the peer sent with its handshake is read at once: a connection whose request is
        // already there is never taken for an idle one and given up for the next newcomer.
        if (!receive(connection))
        {
            close(connection);
            return;
        }
        enterWaiting(connection);
    }

    /** A connection between requests: it waits here until its next head is complete. */
    void enterWaiting(const ConnectionPtr& connection)
    {
        const auto now = Clock::now();
        connection->waitingSince = now;
        connection->receiving = !connection->stream->buffered().empty();
        connection->firstByte = now;
        if (examine(connection))
            waiting.push_back(connection);
    }

    /** Looks at what has arrived; false when the connection left the waiting set. */
    bool examine(const ConnectionPtr& connection)
    {
        const std::string_view received = connection->stream->buffered();
        const auto scan = request_head::scan(received);
        switch (scan.outcome)
        {
            case request_head::Outcome::incomplete:
                return true;
            case request_head::Outcome::complete:
                if (const std::string_view head = received.substr(0, scan.length); request_head::hasSoundFraming(head))
                {
                    connection->stream->beginRequest(scan.length, request_head::framing(head));
                    dispatch(connection);
                    return false;
                }
                break;
            default:
                break;
        }
        return refuse(connection, refusalFor(scan.outcome)); // waits for the peer to finish
    }

    /** Answers a head refused unread; false when the connection was closed at once. */
    bool refuse(const ConnectionPtr& connection, const char* reply)
    {
        sendQuietly(connection->sock, reply);
        std::lock_guard lock(mutex);
        if (startDrainingLocked(*connection))
            return true;
        closeLocked(*connection);
        return false;
    }

    /** The reply is out: the write side is shut, and what the peer still sends is read and
        dropped until it stops, within kDrainTime and kDrainLimit. Closing at once with bytes
        unread would reset the connection, and the peer could lose the reply it is owed.
        A connection that drains has nothing more to say to its peer, so it gives up its place
        at once, and the same phone's next connection is admitted; drains are bounded on their
        own, as many per address and per group as connections. With the mutex held. False when
        the address or its group already holds as many drains as it may: the caller then closes
        the connection at once. */
    bool startDrainingLocked(Connection& connection)
    {
        uncount(connection);
        const size_t groupLimit = connection.loopback ? settings.loopbackConnections : settings.networkConnections;
        if (drains.inGroupOf(connection) >= groupLimit
            || (!connection.loopback && drains.ofPeer(connection) >= settings.connectionsPerPeer))
            return false;
        drains.take(connection);
        connection.drainCounted = true;
        ::shutdown(connection.sock, SHUT_WR);
        connection.stream->consume(connection.stream->buffered().size());
        connection.draining = true;
        connection.drained = 0;
        connection.drainUntil = Clock::now() + kDrainTime;
        return true;
    }

    void dispatch(const ConnectionPtr& connection)
    {
        auto& pool = connection->loopback ? loopbackWorkers : networkWorkers;
        {
            std::lock_guard lock(mutex);
            serving.push_back(connection);
        }
        if (!pool.submit([this, connection] { serve(connection); }))
        {
            leaveServing(connection);
            close(connection);
        }
    }

    void leaveServing(const ConnectionPtr& connection)
    {
        std::lock_guard lock(mutex);
        std::erase(serving, connection);
    }

    void serve(const ConnectionPtr& connection)
    {
        const bool last = connection->served + 1 >= settings.requestsPerConnection;
        bool again = false;
        try
        {
            again = handler(*connection->stream, last) && !last;
        }
        catch (...)
        {
            again = false;
        }
        ++connection->served;
        leaveServing(connection);
        std::lock_guard lock(mutex);
        if (!stopping && connection->counted && connection->sock >= 0)
        {
            if (again)
            {
                incoming.push_back(connection);
                wake();
                return;
            }
            // A connection whose peer may still be sending (a body not read to its end, bytes
            // after the request) is drained by the watcher before it is closed.
            if ((!connection->stream->bodyWasRead() || !connection->stream->buffered().empty()
                 || hasUnreadBytes(connection->sock))
                && startDrainingLocked(*connection))
            {
                incoming.push_back(connection);
                wake();
                return;
            }
        }
        closeLocked(*connection);
    }

    /** Reads what a waiting connection has received; false when it is closed. */
    bool receive(const ConnectionPtr& connection)
    {
        if (connection->draining)
        {
            char scratch[16384];
            for (;;)
            {
                const ssize_t n = ::recv(connection->sock, scratch, sizeof(scratch), MSG_DONTWAIT);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return true;
                if (n <= 0 || (connection->drained += static_cast<size_t>(n)) > kDrainLimit)
                    return false;
            }
        }
        // Never more than a head can hold: what a peer sends beyond it waits in the kernel.
        const size_t held = connection->stream->buffered().size();
        const size_t room = request_head::kHeadLimit + 1 > held ? request_head::kHeadLimit + 1 - held : 0;
        const ssize_t n = connection->stream->receiveAvailable(room);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (!connection->receiving)
        {
            connection->receiving = true;
            connection->firstByte = Clock::now();
        }
        return true;
    }

    Clock::time_point deadlineOf(const Connection& c) const
    {
        if (c.draining)
            return c.drainUntil;
        return c.receiving ? c.firstByte + settings.headTimeout : c.waitingSince + settings.idleTimeout;
    }

    void pollLoop()
    {
        std::vector<pollfd> fds;
        for (;;)
        {
            std::vector<ConnectionPtr> arrived;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                arrived.swap(incoming);
                stop = stopping;
            }
            if (stop)
            {
                for (const auto& c : arrived)
                    close(c);
                for (const auto& c : waiting)
                    close(c);
                waiting.clear();
                return;
            }
            for (const auto& c : arrived)
            {
                if (c->fresh)
                {
                    if (settings.beforeAdmitting)
                        settings.beforeAdmitting();
                    admit(c);
                }
                else if (c->draining)
                    waiting.push_back(c);
                else
                    enterWaiting(c);
            }

            const auto now = Clock::now();
            auto nearest = now + std::chrono::milliseconds(kMaxPollWaitMs);
            for (auto& c : waiting)
            {
                const auto deadline = deadlineOf(*c);
                if (deadline <= now)
                {
                    close(c);
                    c = nullptr;
                }
                else
                    nearest = std::min(nearest, deadline);
            }
            std::erase(waiting, nullptr);

            fds.assign(1, pollfd { wakeFd, POLLIN, 0 });
            for (const auto& c : waiting)
                fds.push_back(pollfd { c->sock, POLLIN, 0 });
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(waitMs, 0)));
            if (ready < 0 && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (ready <= 0)
                continue;
            if (fds[0].revents != 0)
            {
                uint64_t count = 0;
                (void) ::read(wakeFd, &count, sizeof(count));
            }
            for (size_t i = 1; i < fds.size(); ++i)
            {
                if (fds[i].revents == 0)
                    continue;
                auto& c = waiting[i - 1];
                if (!receive(c))
                {
                    close(c);
                    c = nullptr;
                }
                else if (!c->draining && !examine(c))
                    c = nullptr; // handed to a worker
            }
            std::erase(waiting, nullptr);
        }
    }

    Settings settings;
    RequestHandler handler;
    WorkerPool loopbackWorkers;
    WorkerPool networkWorkers;

    std::mutex mutex; // guards incoming, serving, stopping, the counts, the drains and a closing connection's socket
    std::vector<ConnectionPtr> incoming;
    std::vector<ConnectionPtr> serving; // handed to a worker
    Places places; // admitted connections but those that drain
    Places drains; // draining connections
    bool stopping = false;

    int wakeFd = -1;
    std::thread poller;
    std::vector<ConnectionPtr> waiting; // the poller's own
};

ConnectionDispatcher::ConnectionDispatcher(Settings settings, RequestHandler handler)
    : impl(std::make_unique<Impl>(settings, std::move(handler)))
{
}

ConnectionDispatcher::~ConnectionDispatcher() = default;

void ConnectionDispatcher::adopt(int sock)
{
    impl->adopt(sock);
}

void ConnectionDispatcher::shutdown()
{
    impl->shutdown();
}
