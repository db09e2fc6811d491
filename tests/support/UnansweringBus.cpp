/*
 * Builds bus addresses on which a client's connect() hangs, either by exhausting a unix listener's
 * backlog or by having nftables drop what is sent to a loopback TCP port. The factories record
 * sockets, folder and table in the object they return, and its destructor undoes them, so the
 * address hangs only while that object lives. On failure they return an object with an error text
 * and an empty address.
 */
#include "UnansweringBus.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvtest
{
namespace
{
int run(const std::string& command)
{
    // The command goes through the shell, which the && chains and quotes in the nft rules rely on;
    // callers only compare the status with 0.
    return std::system((command + " >/dev/null 2>&1").c_str());
}
} // namespace

const std::vector<UnansweringBus::Kind>& UnansweringBus::kinds()
{
    static const std::vector<Kind> both { { "a unix socket whose backlog is full", &UnansweringBus::unixBacklogFull },
                                          { "a TCP peer that answers nothing", &UnansweringBus::silentTcpPeer } };
    return both;
}

const std::vector<UnansweringBus::Kind>& UnansweringBus::everyKind()
{
    // Copies the first two entries by index, so a kind added to kinds() does not turn up here by
    // itself.
    static const std::vector<Kind> every { kinds()[0], kinds()[1],
                                           { "a unix socket with room for one connection", &UnansweringBus::unixRoomForOne } };
    return every;
}

UnansweringBus UnansweringBus::unixRoomForOne()
{
    UnansweringBus bus = unixBacklogFull();
    if (bus.busAddress.empty())
        return bus;
    // One connection taken out of the backlog (and never answered) leaves room for one.
    const int taken = ::accept4(bus.sockets.front(), nullptr, nullptr, SOCK_CLOEXEC);
    // front() is the listener because unixBacklogFull() stores it before the fillers.
    if (taken < 0)
    {
        bus.problem = std::string("accept: ") + std::strerror(errno);
        bus.busAddress.clear();
        return bus;
    }
    // Kept open, since closing it would hang up on the filler at the other end.
    bus.sockets.push_back(taken);
    return bus;
}

UnansweringBus UnansweringBus::unixBacklogFull()
{
    UnansweringBus bus;
    // A writable array, because mkdtemp() replaces the X's in place.
    char pattern[] = "/tmp/wedged-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
    {
        bus.problem = "no temporary folder";
        return bus;
    }
    // Stored before anything else can fail, so the destructor removes the folder on the early
    // returns too.
    bus.folder = pattern;
    const std::string path = bus.folder + "/bus";
    sockaddr_un where {};
    where.sun_family = AF_UNIX;
    std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Linux still queues one connection at a backlog of 0, so typically the first filler connects
    // and the second gets EAGAIN.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 0) != 0)
    {
        bus.problem = std::string("listener: ") + std::strerror(errno);
        if (listener >= 0)
            ::close(listener);
        return bus;
    }
    bus.sockets.push_back(listener);
    // Connections that are never accepted, until one more would have to wait for room.
    for (int i = 0; i < 64; ++i)
    {
        // Non-blocking, so that a full backlog shows as EAGAIN here instead of hanging this loop
        // the way it will hang the client.
        const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (filler < 0)
            break;
        if (::connect(filler, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        {
            const bool full = errno == EAGAIN;
            ::close(filler);
            if (full)
            {
                bus.busAddress = "unix:path=" + path;
                return bus;
            }
            bus.problem = std::string("filling the backlog: ") + std::strerror(errno);
            return bus;
        }
        bus.sockets.push_back(filler);
    }
    bus.problem = "the backlog never filled";
    return bus;
}

UnansweringBus UnansweringBus::silentTcpPeer()
{
    UnansweringBus bus;
    // A port nothing listens on (the kernel would answer a SYN to it with a reset, which
    // the table drops along with everything else sent there).
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With sin_port left at 0 the kernel picks a free port at bind(), and getsockname() reads it
    // back.
    socklen_t length = sizeof where;
    if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0
        || ::getsockname(probe, reinterpret_cast<sockaddr*>(&where), &length) != 0)
    {
        bus.problem = std::string("no port: ") + std::strerror(errno);
        if (probe >= 0)
            ::close(probe);
        return bus;
    }
    ::close(probe);
    const int port = ntohs(where.sin_port);
    const std::string table = "qv_silent_" + std::to_string(::getpid()) + "_" + std::to_string(port);
    // The single quotes keep the shell from acting on the braces and the semicolon.
    const std::string rules = "nft add table ip " + table + " && nft add chain ip " + table
                              + " in '{ type filter hook input priority -300; }' && nft add rule ip " + table
                              + " in tcp dport " + std::to_string(port) + " drop";
    if (run(rules) != 0)
    {
        bus.problem = "nft could not add the dropping table (root in a network namespace of the test's own needed)";
        return bus;
    }
    bus.nftTable = table;
    bus.busAddress = "tcp:host=127.0.0.1,port=" + std::to_string(port);
    return bus;
}

UnansweringBus::UnansweringBus(UnansweringBus&& other) noexcept
    : busAddress(std::move(other.busAddress)), problem(std::move(other.problem)), folder(std::move(other.folder)),
      sockets(std::move(other.sockets)), nftTable(std::move(other.nftTable))
{
    // A moved-from string may keep its text, and the destructor would then remove the folder or
    // table the new object now owns.
    other.folder.clear();
    other.sockets.clear();
    other.nftTable.clear();
}

UnansweringBus::~UnansweringBus()
{
    for (const int fd : sockets)
        ::close(fd);
    // Closing the listener leaves its socket file behind, and rmdir() needs an empty folder, so
    // the file goes first.
    if (! folder.empty())
    {
        ::unlink((folder + "/bus").c_str());
        ::rmdir(folder.c_str());
    }
    if (! nftTable.empty())
        run("nft delete table ip " + nftTable);
}
} // namespace qvtest
