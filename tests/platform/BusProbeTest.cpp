// The probe that stands before libdbus's connect: which addresses it finds taking a
// connection, refusing at once or making a connect wait, against sockets of the test's own
// (listening, absent, with a full backlog, a TCP peer that answers nothing), one entry or
// several; that it never blocks whatever the address; and that it refuses nothing libdbus's
// own connect would have connected to.

#include "BusProbe.h"
#include "UnansweringBus.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <initializer_list>
#include <vector>

using qvplatform::BusProbe;
using qvtest::UnansweringBus;

namespace
{
/** A socket that listens and accepts by itself (the kernel queues what it has not accepted). */
struct Listener
{
    int fd = -1;
    std::string folder;
    std::string address;

    static Listener unixPath()
    {
        Listener l;
        std::string pattern = (std::filesystem::temp_directory_path() / "probe-bus-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return l;
        l.folder = pattern;
        sockaddr_un where {};
        where.sun_family = AF_UNIX;
        std::snprintf(where.sun_path, sizeof where.sun_path, "%s/bus", pattern.c_str());
        l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(l.fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(l.fd, 16) == 0)
            l.address = std::string("unix:path=") + where.sun_path;
        return l;
    }

    static Listener unixAbstract()
    {
        Listener l;
        const std::string name = "qv-probe-" + std::to_string(::getpid());
        sockaddr_un where {};
        where.sun_family = AF_UNIX;
        name.copy(where.sun_path + 1, name.size());
        l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(l.fd, reinterpret_cast<sockaddr*>(&where), length) == 0 && ::listen(l.fd, 16) == 0)
            l.address = "unix:abstract=" + name;
        return l;
    }

    static Listener tcp(bool listening)
    {
        Listener l;
        l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where {};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof where;
        if (::bind(l.fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0
            && ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&where), &length) == 0 && (! listening || ::listen(l.fd, 16) == 0))
            l.address = "tcp:host=127.0.0.1,port=" + std::to_string(ntohs(where.sin_port));
        // Bound, not listening: the port answers a connect with a reset.
        return l;
    }

    Listener() = default;
    Listener(Listener&& other) noexcept : fd(other.fd), folder(std::move(other.folder)), address(std::move(other.address))
    {
        other.fd = -1;
        other.folder.clear();
    }
    ~Listener()
    {
        if (fd >= 0)
            ::close(fd);
        if (! folder.empty())
        {
            ::unlink((folder + "/bus").c_str());
            ::rmdir(folder.c_str());
        }
    }
};

const char* nameOf(BusProbe::State state)
{
    switch (state)
    {
        case BusProbe::State::accepted: return "accepted";
        case BusProbe::State::refused: return "refused";
        case BusProbe::State::waiting: return "waiting";
    }
    return "?";
}

/** The probe's state after a few steps (a connect in progress given a moment to finish). */
BusProbe::State settle(BusProbe& probe)
{
    BusProbe::State state = probe.step();
    for (int i = 0; i < 5 && state == BusProbe::State::waiting; ++i)
    {
        std::vector<pollfd> fds;
        probe.pollSet(fds);
        ::poll(fds.data(), fds.size(), fds.empty() ? probe.retryMs() : 20);
        state = probe.step();
    }
    return state;
}
} // namespace

TEST(BusProbe, FindsWhatAnAddressDoesWithAConnectAndNeverBlocks)
{
    auto path = Listener::unixPath();
    auto abstract = Listener::unixAbstract();
    auto tcp = Listener::tcp(true);
    auto resetting = Listener::tcp(false);
    auto full = UnansweringBus::unixBacklogFull();
    auto silent = UnansweringBus::silentTcpPeer();
    for (const std::string* made : std::initializer_list<const std::string*> { &path.address, &abstract.address, &tcp.address, &resetting.address, &full.address(), &silent.address() })
        ASSERT_FALSE(made->empty()) << full.error() << silent.error();
    const std::string tcpPort = tcp.address.substr(tcp.address.find("port="));

    struct Case
    {
        std::string address;
        // Empty where the machine decides (what the resolver gives for localhost or a family
        // on a machine whose only addresses are loopback ones): only the agreement with
        // libdbus is checked there.
        std::optional<BusProbe::State> state;
    };
    const Case cases[] = {
        { path.address, BusProbe::State::accepted },
        { abstract.address, BusProbe::State::accepted },
        { tcp.address, BusProbe::State::accepted },
        { "nonce-tcp:host=127.0.0.1," + tcpPort + ",noncefile=/nonexistent", BusProbe::State::accepted },
        { tcp.address + ",family=ipv4", {} },
        { "tcp:host=localhost," + tcpPort, {} },
        { "tcp:" + tcpPort, {} },
        { "unix:path=/nonexistent-folder/bus", BusProbe::State::refused },
        { resetting.address, BusProbe::State::refused },
        { full.address(), BusProbe::State::waiting },
        { silent.address(), BusProbe::State::waiting },
        // Entries in order: one that refuses is passed over; one that would wait holds up
        // those after it, as it holds up libdbus's connect.
        { "unix:path=/nonexistent-folder/bus;" + resetting.address + ";" + path.address, BusProbe::State::accepted },
        { full.address() + ";" + path.address, BusProbe::State::waiting },
        { silent.address() + ";" + tcp.address, BusProbe::State::waiting },
        { path.address + ";" + full.address(), BusProbe::State::accepted },
        // What libdbus would not connect to at all.
        { "unix:tmpdir=" + std::filesystem::temp_directory_path().string(), BusProbe::State::refused },
        { "unix:path=/a,abstract=b", BusProbe::State::refused },
        { "unix:path=/" + std::string(120, 'x'), BusProbe::State::refused },
        { "tcp:host=127.0.0.1", BusProbe::State::refused },
        { tcp.address + ",family=ipx", BusProbe::State::refused },
        { "autolaunch:", BusProbe::State::refused },
        { "", BusProbe::State::refused },
        { "not-an-address", BusProbe::State::refused },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        const auto began = std::chrono::steady_clock::now();
        BusProbe probe(c.address);
        const auto first = probe.step();
        const double firstStepMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        // No step waits (a hang guard: a blocking connect to the wedged ones never returns).
        EXPECT_LT(firstStepMs, 2000.0);
        const auto state = first == BusProbe::State::waiting ? settle(probe) : first;
        if (c.state)
        {
            EXPECT_STREQ(nameOf(state), nameOf(*c.state));
        }
        if (state == BusProbe::State::waiting)
            continue;  // libdbus's connect would block here
        DBusError error;
        dbus_error_init(&error);
        DBusConnection* connection = dbus_connection_open_private(c.address.c_str(), &error);
        if (connection != nullptr)
        {
            EXPECT_EQ(state, BusProbe::State::accepted) << "libdbus connected to what the probe refused";
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
        dbus_error_free(&error);
    }
}

TEST(BusProbe, AWaitingProbeGivesSomethingToPollOrATimeToTryAgain)
{
    auto full = UnansweringBus::unixBacklogFull();
    auto silent = UnansweringBus::silentTcpPeer();
    ASSERT_FALSE(full.address().empty()) << full.error();
    ASSERT_FALSE(silent.address().empty()) << silent.error();
    {
        // A full backlog gives no event: tries again soon, then less often, never rarer than the bound.
        BusProbe probe(full.address());
        std::vector<int> retries;
        for (int i = 0; i < 8; ++i)
        {
            ASSERT_EQ(probe.step(), BusProbe::State::waiting);
            std::vector<pollfd> fds;
            probe.pollSet(fds);
            EXPECT_TRUE(fds.empty());
            retries.push_back(probe.retryMs());
        }
        EXPECT_EQ(retries.front(), BusProbe::shortestRetryMs);
        for (std::size_t i = 1; i < retries.size(); ++i)
            EXPECT_GE(retries[i], retries[i - 1]);
        EXPECT_EQ(retries.back(), BusProbe::longestRetryMs);
    }
    {
        // A connect in progress: its one socket to poll, no timed retry.
        BusProbe probe(silent.address());
        for (int i = 0; i < 3; ++i)
        {
            ASSERT_EQ(probe.step(), BusProbe::State::waiting);
            std::vector<pollfd> fds;
            probe.pollSet(fds);
            ASSERT_EQ(fds.size(), 1u);
            EXPECT_EQ(fds[0].events, POLLOUT);
            EXPECT_EQ(probe.retryMs(), -1);
            EXPECT_EQ(::poll(fds.data(), fds.size(), 20), 0);
        }
    }
}
