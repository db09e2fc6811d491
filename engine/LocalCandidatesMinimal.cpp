/*
 * Walks the system's interface addresses, keeps IPv4 ones that are not loopback, labels each by
 * its address prefix or interface name, and tries a TCP connection to it on the engine's port. The
 * tries run one after another, so four addresses that do not reply add about 200 ms to the call.
 */
#include "LocalCandidatesMinimal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool isPrivateText(const std::string& host)
{
    if (startsWith(host, "10.") || startsWith(host, "192.168.") || startsWith(host, "169.254."))
        return true;
    for (int second = 16; second <= 31; ++second)
        if (startsWith(host, ("172." + std::to_string(second) + ".").c_str()))
            return true;
    return false;
}

/** A TCP connection to host:port is accepted within 50 ms. */
bool reachable(const std::string& host, int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return false;
    // Non-blocking, so that connect() returns at once and the poll() below sets the time limit.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        ok = true;
    }
    else if (errno == EINPROGRESS)
    {
        pollfd p { fd, POLLOUT, 0 };
        if (::poll(&p, 1, 50) == 1)
        {
            int error = 0;
            socklen_t length = sizeof error;
            // A refused connection also wakes poll(), so SO_ERROR decides whether the connect
            // succeeded.
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
    ::close(fd);
    return ok;
}
} // namespace

std::vector<NetworkCandidate> minimalLocalIPCandidates(int httpPort)
{
    std::vector<NetworkCandidate> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr)
            continue;
        NetworkCandidate c;
        c.host = text;
        c.interfaceName = entry->ifa_name;
        c.displayName = c.interfaceName;
        c.isLoopback = startsWith(c.host, "127.");
        c.isPrivateIPv4 = isPrivateText(c.host);
        if (c.interfaceName == "lo0" || c.isLoopback)
            continue;
        // The first match wins: a hotspot address on an interface with USB in its name is still
        // labelled a hotspot.
        if (startsWith(c.host, "172.20.10.") || startsWith(c.host, "192.168.43."))
        {
            c.label = "Phone Hotspot";
            c.routeType = "phone_hotspot";
        }
        else if (startsWith(c.host, "192.168.42.") || startsWith(c.host, "192.168.137.")
                 || c.displayName.find("USB") != std::string::npos)
        {
            c.label = "USB Cable";
            c.routeType = "usb_cable";
        }
        else
        {
            c.label = "Network";
            c.routeType = "unknown";
        }
        c.isLocallyReachable = reachable(c.host, httpPort);
        out.push_back(std::move(c));
    }
    ::freeifaddrs(list);
    return out;
}
