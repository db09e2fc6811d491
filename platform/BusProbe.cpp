#include "BusProbe.h"

#include <dbus/dbus.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace qvplatform
{
namespace
{
// libdbus's own bound on a socket name, its nul byte left out.
constexpr std::size_t longestSocketName = 99;

bool isNumericHost(const char* host)
{
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host, address) == 1 || ::inet_pton(AF_INET6, host, address) == 1;
}
} // namespace

struct BusProbe::Target
{
    enum class State
    {
        untried,    // no connect yet, or one to make again
        connecting, // in progress on fd
        full,       // a full backlog turned it away: try again later
        refused,
        connected
    };

    sockaddr_storage address {};
    socklen_t length = 0;
    State state = State::untried;
    int fd = -1;

    void closeSocket()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    void connect()
    {
        closeSocket();
        fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
        {
            state = State::refused;
            return;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
            state = State::connected;
        else if (errno == EINPROGRESS)
            state = State::connecting;
        else if (errno == EAGAIN || errno == EINTR)
            state = State::full;
        else
            state = State::refused;
        if (state != State::connecting)
            closeSocket();
    }

    /** Where a connect in progress stands now. */
    void lookAgain()
    {
        pollfd p { fd, POLLOUT, 0 };
        if (::poll(&p, 1, 0) <= 0)
            return;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        closeSocket();
        // A peer that never answered at all: libdbus's connect would have waited as long,
        // so this is no refusal; the next step connects again.
        state = error == 0 ? State::connected : error == ETIMEDOUT ? State::untried : State::refused;
    }
};

struct BusProbe::Entry
{
    bool tcp = false;
    // tcp and nonce-tcp: resolved at the first step that reaches the entry.
    std::string host, port;
    int family = AF_UNSPEC;
    bool resolved = false;
    bool unusable = false; // libdbus would refuse it before connecting
    std::vector<Target> targets;
};

BusProbe::BusProbe(const std::string& address)
{
    DBusAddressEntry** parsed = nullptr;
    int count = 0;
    DBusError error;
    dbus_error_init(&error);
    if (! dbus_parse_address(address.c_str(), &parsed, &count, &error))
    {
        dbus_error_free(&error);
        return;
    }
    for (int i = 0; i < count; ++i)
    {
        Entry entry;
        const char* method = dbus_address_entry_get_method(parsed[i]);
        if (std::strcmp(method, "unix") == 0)
        {
            const char* path = dbus_address_entry_get_value(parsed[i], "path");
            const char* abstract = dbus_address_entry_get_value(parsed[i], "abstract");
            const char* name = path != nullptr ? path : abstract;
            // One of the two alone; the other keys (dir, tmpdir, runtime) only listen.
            entry.unusable = (path == nullptr) == (abstract == nullptr) || std::strlen(name) + (abstract != nullptr ? 1 : 0) > longestSocketName;
            if (! entry.unusable)
            {
                Target target;
                sockaddr_un where {};
                where.sun_family = AF_UNIX;
                const std::size_t at = abstract != nullptr ? 1 : 0; // an abstract name follows a nul byte
                std::memcpy(where.sun_path + at, name, std::strlen(name));
                std::memcpy(&target.address, &where, sizeof where);
                target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + std::strlen(name));
                entry.targets.push_back(target);
            }
        }
        else if (std::strcmp(method, "tcp") == 0 || std::strcmp(method, "nonce-tcp") == 0)
        {
            entry.tcp = true;
            const char* host = dbus_address_entry_get_value(parsed[i], "host");
            const char* port = dbus_address_entry_get_value(parsed[i], "port");
            const char* family = dbus_address_entry_get_value(parsed[i], "family");
            entry.host = host != nullptr ? host : "localhost"; // libdbus's own default
            entry.port = port != nullptr ? port : "";
            if (family == nullptr)
                entry.family = AF_UNSPEC;
            else if (std::strcmp(family, "ipv4") == 0)
                entry.family = AF_INET;
            else if (std::strcmp(family, "ipv6") == 0)
                entry.family = AF_INET6;
            else
                entry.unusable = true;
            entry.unusable = entry.unusable || port == nullptr;
        }
        else
        {
            entry.unusable = true;
        }
        entries.push_back(std::move(entry));
    }
    dbus_address_entries_free(parsed);
}

BusProbe::~BusProbe()
{
    for (auto& entry : entries)
        for (auto& target : entry.targets)
            target.closeSocket();
}

void BusProbe::resolve(Entry& entry)
{
    entry.resolved = true;
    // As libdbus asks the resolver, so that the addresses come in the order its connect tries
    // them (only numeric hosts and localhost reach here: nothing that waits on a name server).
    addrinfo hints {};
    hints.ai_family = entry.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG | (isNumericHost(entry.host.c_str()) ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    if (::getaddrinfo(entry.host.c_str(), entry.port.c_str(), &hints, &found) != 0)
    {
        entry.unusable = true;
        return;
    }
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next)
    {
        if (at->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Target target;
        std::memcpy(&target.address, at->ai_addr, at->ai_addrlen);
        target.length = at->ai_addrlen;
        entry.targets.push_back(target);
    }
    ::freeaddrinfo(found);
}

BusProbe::State BusProbe::stepEntry(Entry& entry)
{
    if (entry.tcp && ! entry.resolved)
        resolve(entry);
    if (entry.unusable)
        return State::refused;
    // In order: a target is reached only once every one before it refused.
    for (auto& target : entry.targets)
    {
        if (target.state == Target::State::connecting)
            target.lookAgain();
        if (target.state == Target::State::untried || target.state == Target::State::full)
            target.connect();
        switch (target.state)
        {
            case Target::State::refused: continue;
            case Target::State::connected: return State::accepted;
            default: return State::waiting;
        }
    }
    return State::refused;
}

BusProbe::State BusProbe::step()
{
    while (current < entries.size())
    {
        const State state = stepEntry(entries[current]);
        if (state != State::refused)
        {
            // A full backlog gives nothing to poll: tried again soon, then less and less often.
            const bool full = state == State::waiting && retryMs() >= 0;
            retryDelayMs = full ? std::clamp(retryDelayMs * 2, shortestRetryMs, longestRetryMs) : 0;
            return state;
        }
        ++current;
    }
    return State::refused;
}

void BusProbe::pollSet(std::vector<pollfd>& fds) const
{
    if (current >= entries.size())
        return;
    for (const auto& target : entries[current].targets)
        if (target.state == Target::State::connecting)
            fds.push_back({ target.fd, POLLOUT, 0 });
}

int BusProbe::retryMs() const
{
    if (current >= entries.size())
        return -1;
    for (const auto& target : entries[current].targets)
        if (target.state == Target::State::connecting)
            return -1;
    return std::max(retryDelayMs, shortestRetryMs);
}
} // namespace qvplatform
