// Nearby discovery: the DNS-SD registration of the HTTP service and the UDP responder that
// answers a phone's "discover" datagram, both served by the discovery thread.

#include "discovery/Discovery.h"

#include "DnsServiceRegistration.h"
#include "support/Json.h"
#include "support/NetAddress.h"
#include "server/QuorvinServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace
{
// The discovery thread notices a cleared run flag within this time at most.
constexpr int kWaitMs = 500;
} // namespace

namespace discovery
{
namespace
{
// The type check must come before get_ref, which throws when the value is not a string. A missing
// key or a value of another type simply counts as no match.
bool hasString(const nlohmann::json& object, const char* key, const char* value)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}
} // namespace

std::string serviceName(const DesktopIdentity& identity)
{
    return "Quorvin - " + identity.desktopName;
}

std::string txtRecord(const DesktopIdentity& identity, int httpPort)
{
    const std::string entries[] = {
        "pv=2",
        "id=" + identity.desktopId,
        "name=" + identity.desktopName,
        "port=" + std::to_string(httpPort),
        "approval=1",
    };
    std::string record;
    for (const auto& entry : entries)
    {
        // The size must fit the single length byte: 256 would wrap to 0 and shift every entry
        // after it. The key counts too, so a desktop name over 250 bytes loses its name entry
        // while the others stay.
        if (entry.size() > kTxtEntryLimit)
            continue;
        // "pv=2" goes out as the byte 4 followed by its four characters, with no separator or
        // terminator.
        record.push_back(static_cast<char>(static_cast<unsigned char>(entry.size())));
        record += entry;
    }
    return record;
}

std::optional<std::string> replyTo(std::string_view datagram, const DesktopIdentity& identity, int httpPort)
{
    // The last argument turns exceptions off, so malformed bytes from the network give a discarded
    // value instead of throwing out of the discovery thread.
    const auto request = nlohmann::json::parse(datagram.begin(), datagram.end(), nullptr, false);
    if (request.is_discarded() || !request.is_object())
        return std::nullopt;
    if (!hasString(request, "app", "Quorvin") || !hasString(request, "type", "discover"))
        return std::nullopt;
    const auto version = request.find("protocolVersion");
    if (version == request.end() || !version->is_number_integer())
        return std::nullopt;
    // The parser keeps non-negative integers unsigned and negative ones signed; each is compared
    // at its full 64 bits, so 4294967298 cannot be narrowed to 2. A version written as 2.0 is a
    // float and was turned away above.
    if (version->is_number_unsigned() ? version->get<uint64_t>() != 2 : version->get<int64_t>() != 2)
        return std::nullopt;

    // A request without an id is still answered, with an empty requestId; an id that is not a
    // string makes the whole datagram ignored.
    std::string requestId;
    if (const auto id = request.find("requestId"); id != request.end())
    {
        if (!id->is_string())
            return std::nullopt;
        requestId = id->get<std::string>();
    }

    nlohmann::json reply = nlohmann::json::object();
    reply["app"] = "Quorvin";
    reply["approvalRequired"] = true;
    reply["desktopId"] = identity.desktopId;
    reply["desktopName"] = identity.desktopName;
    reply["port"] = httpPort;
    reply["protocolVersion"] = 2;
    reply["requestId"] = requestId;
    reply["type"] = "discovery_response";
    return qvjson::compact(reply);
}
} // namespace discovery

bool QuorvinServer::startDiscoveryServices()
{
    if (discoveryRunning.load())
        return true;

    // Failing to get or bind the socket does not end the start: registration is still tried, and
    // either way of being found is enough.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0)
    {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(discovery::kUdpPort);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // Only a bound descriptor reaches discoverySocket, since the thread polls whatever is
        // stored there; one that fails to bind is closed here.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        {
            discoverySocket = fd;
        }
        else
        {
            log("[Discovery] UDP port " + std::to_string(discovery::kUdpPort)
                + " is unavailable; Bonjour remains active.");
            ::close(fd);
        }
    }

    int error = 0;
    dnsServiceRef = DnsServiceRegistration::create(discovery::serviceName(identity), discovery::kServiceType,
                                                   static_cast<uint16_t>(httpPort),
                                                   discovery::txtRecord(identity, httpPort), error);
    if (!dnsServiceRef)
        log("[Discovery] Bonjour registration failed with code " + std::to_string(error) + ".");
    // Runs after a failed registration too, which then publishes an empty name.
    publishAdvertisedHostName();

    if (discoverySocket < 0 && !dnsServiceRef)
        return false;

    // The flag is set before the thread starts because its loop tests it first; the other way
    // round the thread could end at once.
    discoveryRunning = true;
    discoveryThread = std::thread([this] { discoveryThreadFunc(); });
    log("[Discovery] Advertising " + std::string(discovery::kServiceType)
        + " and listening for hotspot discovery on UDP " + std::to_string(discovery::kUdpPort) + ".");
    return true;
}

void QuorvinServer::discoveryThreadFunc()
{
    // stop() changes neither the socket nor the registration before this thread has ended,
    // so both are read here without a lock.
    while (discoveryRunning.load())
    {
        pollfd watched[2] {};
        nfds_t count = 0;
        // The position of each descriptor depends on which exist: with only the registration,
        // dnsSlot is 0 and udpSlot stays -1.
        int udpSlot = -1;
        int dnsSlot = -1;
        if (discoverySocket >= 0)
        {
            udpSlot = static_cast<int>(count);
            watched[count++] = { discoverySocket, POLLIN, 0 };
        }
        if (dnsServiceRef && dnsServiceRef->socketDescriptor() >= 0)
        {
            dnsSlot = static_cast<int>(count);
            watched[count++] = { dnsServiceRef->socketDescriptor(), POLLIN, 0 };
        }
        if (count == 0)
            break;

        // A timeout (0) and an error (-1) both lead back to the flag test, as does a stop noticed
        // on waking, so no request is served after it.
        if (::poll(watched, count, kWaitMs) <= 0 || !discoveryRunning.load())
            continue;
        // Any event counts, because poll also reports errors that were not asked for; the read
        // does not block if no datagram is there.
        if (udpSlot >= 0 && watched[udpSlot].revents != 0)
            answerDiscoveryDatagram();
        if (dnsSlot >= 0 && watched[dnsSlot].revents != 0)
        {
            dnsServiceRef->processResult();
            publishAdvertisedHostName(); // the responder may have settled on another name
        }
    }
}

void QuorvinServer::publishAdvertisedHostName()
{
    // The name is fetched before the lock is taken, so the mutex covers only the move.
    std::string name = dnsServiceRef ? dnsServiceRef->advertisedHostName() : std::string();
    std::lock_guard<std::mutex> lock(advertisedNameMutex);
    advertisedHostName = std::move(name);
}

void QuorvinServer::answerDiscoveryDatagram()
{
    char buffer[discovery::kDatagramLimit];
    sockaddr_in sender {};
    socklen_t senderLength = sizeof sender;
    // MSG_TRUNC reports the datagram's full length: a longer one is not read as its first bytes.
    const ssize_t length = ::recvfrom(discoverySocket, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&sender), &senderLength);
    // A 3000-byte datagram reports 3000 though only 2047 bytes were stored, and is dropped here,
    // as are empty ones and failed reads.
    if (length <= 0 || static_cast<size_t>(length) > sizeof buffer || sender.sin_family != AF_INET)
        return;

    char address[INET_ADDRSTRLEN] {};
    // The sender is checked before the payload is parsed, so an address outside the private and
    // link-local ranges gets no reply.
    if (::inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address) == nullptr
        || !isPrivateOrLinkLocalIPv4(address))
        return;

    const auto reply = discovery::replyTo(std::string_view(buffer, static_cast<size_t>(length)), identity, httpPort);
    if (!reply)
        return;
    // A failed send is not retried: the phone asks again.
    ::sendto(discoverySocket, reply->data(), reply->size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sender),
             senderLength);
}
