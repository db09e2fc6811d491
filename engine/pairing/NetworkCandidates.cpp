// Local network candidates: the addresses a phone could reach the engine at, what kind
// of link each one is, whether the engine answers there, and the pairing QR payload that
// advertises them.

#include "pairing/NetworkCandidates.h"

#include "pairing/DesktopIdentity.h"
#include "support/Json.h"
#include "support/LogText.h"
#include "NetworkInterfaces.h"
#include "server/QuorvinServer.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace
{
// This limit applies to each address, so several silent ones add up: four can hold the caller for
// about 200 ms.
constexpr int kReachabilityTimeoutMs = 50;
constexpr size_t kMaxInterfaceNameBytes = 63;
constexpr size_t kMaxDisplayNameBytes = 127;

bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

/** The dotted-text test of the candidate record: 10., 172.16. - 172.31., 192.168., 169.254. */
bool hasPrivateIPv4Prefix(const std::string& host)
{
    if (startsWith(host, "10.") || startsWith(host, "192.168.") || startsWith(host, "169.254."))
        return true;
    // The closing dot keeps longer numbers out: "172.16." does not match 172.160.1.1.
    for (int second = 16; second <= 31; ++second)
        if (startsWith(host, ("172." + std::to_string(second) + ".").c_str()))
            return true;
    return false;
}

/** Cuts a UTF-8 text to at most maxBytes without splitting a character. */
std::string truncateUtf8(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t end = maxBytes;
    // text[end] is the first byte to be cut. While it is a continuation byte the cut moves back:
    // "aé" is 61 c3 a9, and a limit of 2 steps from a9 to c3 and leaves "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

// A lower rank comes first in the advertised list; "unknown" and any other type share the last
// place.
int routeRank(const std::string& routeType)
{
    if (routeType == "wifi_lan")
        return 0;
    if (routeType == "phone_hotspot")
        return 1;
    if (routeType == "usb_cable")
        return 2;
    return 3;
}

// A match in either the list here or the platform's own test is enough, and
// selectAdvertisedCandidates then drops the interface.
bool isVirtualInterface(const std::string& name)
{
    for (const char* prefix : { "vmnet", "vmenet", "utun", "bridge", "vbox" })
        if (startsWith(name, prefix))
            return true;
    return qvplatform::isVirtualInterfaceName(name);
}

// Shared by the QR payload and networkCandidatesJson, so a key added here shows up in both.
// Reachability is left to networkCandidatesJson, which adds it on top.
nlohmann::json qrCandidateJson(const NetworkCandidate& c)
{
    return { { "displayName", c.displayName }, { "host", c.host },         { "interfaceName", c.interfaceName },
             { "isLoopback", c.isLoopback },   { "isPrivateIPv4", c.isPrivateIPv4 }, { "label", c.label },
             { "routeType", c.routeType } };
}
} // namespace

nlohmann::json networkCandidatesJson(const std::vector<NetworkCandidate>& candidates)
{
    auto out = nlohmann::json::array();
    for (const auto& c : candidates)
    {
        auto item = qrCandidateJson(c);
        item["isLocallyReachable"] = c.isLocallyReachable;
        out.push_back(std::move(item));
    }
    return out;
}

// Opens a TCP connection from this machine to its own address and closes it without sending
// anything. Success shows that something listens there, not that a phone can get through.
bool testLocalReachability(const std::string& host, int port)
{
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    // The port is tested as an int because the cast above has already cut it to 16 bits: 65616
    // would have become 80.
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1)
        return false;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;

    bool connected = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0)
    {
        connected = true;
    }
    else if (errno == EINPROGRESS)
    {
        using clock = std::chrono::steady_clock;
        // A fixed deadline, so that a wait interrupted by signals and started again does not grow
        // beyond the limit.
        const auto deadline = clock::now() + std::chrono::milliseconds(kReachabilityTimeoutMs);
        pollfd waiter { fd, POLLOUT, 0 };
        while (true)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            // Held at 0 or more because poll treats a negative timeout as "wait without end".
            const int ready = ::poll(&waiter, 1, static_cast<int>(std::max<long long>(left, 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            // A refused connection also makes the socket ready, so only SO_ERROR tells success
            // from failure.
            if (ready > 0)
            {
                int error = 0;
                socklen_t length = sizeof(error);
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
            break;
        }
    }
    ::close(fd);
    return connected;
}

// Keeps the IPv4 addresses outside loopback, names and classifies each one, then tests it.
// Unreachable and virtual interfaces stay in the result; selectAdvertisedCandidates removes them.
std::vector<NetworkCandidate> collectLocalCandidates(const qvplatform::NetworkInterfaceSource& source, int port,
                                                     const ReachabilityTest& reachable)
{
    const auto addresses = source.interfaceAddresses();
    if (!addresses)
        return {};
    const auto interfaces = source.networkInterfaces();

    std::vector<NetworkCandidate> out;
    for (const auto& entry : *addresses)
    {
        if (entry.family != AF_INET || entry.address.empty())
            continue;

        NetworkCandidate c;
        c.host = entry.address;
        c.interfaceName = entry.interfaceName;
        c.isLoopback = startsWith(c.host, "127.");
        c.isPrivateIPv4 = hasPrivateIPv4Prefix(c.host);
        // "lo0" is the loopback interface's name on BSD systems; elsewhere the system says
        // which interface is the loopback one.
        if (c.interfaceName == "lo0" || entry.loopbackInterface || c.isLoopback)
            continue;

        bool wifi = false;
        c.displayName = c.interfaceName;
        // With a longer name the lookup is skipped: the raw interface name is displayed and the
        // link does not count as Wi-Fi.
        if (c.interfaceName.size() <= kMaxInterfaceNameBytes)
        {
            const auto match = std::find_if(interfaces.begin(), interfaces.end(),
                                            [&](const auto& info) { return info.name == c.interfaceName; });
            if (match != interfaces.end())
            {
                wifi = match->type == qvplatform::kInterfaceTypeIEEE80211;
                if (!match->displayName.empty())
                    c.displayName = truncateUtf8(match->displayName, kMaxDisplayNameBytes);
            }
        }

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
        else if (wifi)
        {
            c.label = "Wi-Fi";
            c.routeType = "wifi_lan";
        }
        else
        {
            c.label = "Network";
            c.routeType = "unknown";
        }

        // An empty test function is allowed and marks every candidate unreachable.
        c.isLocallyReachable = reachable && reachable(c.host, port);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<NetworkCandidate> selectAdvertisedCandidates(std::vector<NetworkCandidate> candidates)
{
    std::erase_if(candidates, [](const NetworkCandidate& c) {
        return c.isLoopback || !c.isPrivateIPv4 || !c.isLocallyReachable || isVirtualInterface(c.interfaceName);
    });
    // The stable sort keeps the system's order among links of equal rank, so two Wi-Fi addresses
    // do not swap places between calls.
    std::stable_sort(candidates.begin(), candidates.end(), [](const NetworkCandidate& a, const NetworkCandidate& b) {
        return routeRank(a.routeType) < routeRank(b.routeType);
    });
    return candidates;
}

// createdAt is the time of this payload, not identity.createdAt. The text contains the pairing
// token, so take care where it is passed on.
std::string buildQrPayloadJson(const DesktopIdentity& identity, int port,
                               const std::vector<NetworkCandidate>& advertised, const std::string& createdAt)
{
    auto candidates = nlohmann::json::array();
    for (const auto& c : advertised)
        candidates.push_back(qrCandidateJson(c));
    const nlohmann::json payload = {
        { "app", "Quorvin" },
        { "candidates", std::move(candidates) },
        { "createdAt", createdAt },
        { "desktopId", identity.desktopId },
        { "desktopName", identity.desktopName },
        { "pairingToken", identity.pairingToken },
        { "port", port },
        { "protocolVersion", 1 },
        { "type", "desktop_pairing" },
    };
    return qvjson::compact(payload);
}

// ---- the server's candidate operations -------------------------------------------

std::vector<NetworkCandidate> QuorvinServer::getLocalIPCandidates()
{
    // Nothing is cached: each call lists the interfaces and probes them again, and so does each
    // function built on it.
    return collectLocalCandidates(qvplatform::systemNetworkInterfaces(), httpPort, testLocalReachability);
}

std::vector<NetworkCandidate> QuorvinServer::getAdvertisedIPCandidates()
{
    return selectAdvertisedCandidates(getLocalIPCandidates());
}

std::string QuorvinServer::getQrPayloadJson()
{
    return buildQrPayloadJson(identity, httpPort, getAdvertisedIPCandidates(), getIsoTime());
}

void QuorvinServer::logNetworkCandidates()
{
    // Uses the unfiltered list, so the log also shows addresses that the QR payload leaves out.
    for (const auto& c : getLocalIPCandidates())
        log("  Network interface: " + c.host + " [" + logSafe(c.displayName) + "] route=" + c.routeType
            + " label=" + c.label + " status=" + (c.isLocallyReachable ? "OK" : "UNREACHABLE"));
}

void QuorvinServer::handlePairingPayload(const httplib::Request& req, httplib::Response& res)
{
    // Tested before anything is collected, so a refused caller triggers no probes.
    if (!isLoopbackRequest(req))
    {
        sendJsonError(res, 403, "QR pairing payload is loopback-only");
        return;
    }

    const auto advertised = getAdvertisedIPCandidates();
    auto ips = nlohmann::json::array();
    for (const auto& c : advertised)
        ips.push_back(c.host);
    // getQrPayloadJson collects its candidates anew, so the probes run a second time, and its list
    // can differ from `advertised` if a link changes in between.
    const nlohmann::json body = {
        { "desktopId", identity.desktopId },
        { "desktopName", identity.desktopName },
        { "ips", std::move(ips) },
        { "networkCandidates", networkCandidatesJson(advertised) },
        { "port", httpPort },
        { "qrPayload", getQrPayloadJson() },
    };
    sendJson(res, 200, body, true);
}
