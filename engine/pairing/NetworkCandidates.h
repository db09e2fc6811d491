#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

struct DesktopIdentity;

namespace qvplatform
{
class NetworkInterfaceSource;
}

/** One local IPv4 address the phone could reach the engine at. */
struct NetworkCandidate
{
    std::string host;
    std::string label;
    std::string interfaceName;
    std::string displayName;
    std::string routeType;
    bool isLoopback = false;
    bool isPrivateIPv4 = false;
    bool isLocallyReachable = false;
};

/** The eight-key objects of every "networkCandidates" array. */
nlohmann::json networkCandidatesJson(const std::vector<NetworkCandidate>& candidates);

/** A TCP connection to host:port succeeds within 50 ms. */
bool testLocalReachability(const std::string& host, int port);

/** Tests whether the engine answers at host:port. */
using ReachabilityTest = std::function<bool(const std::string& host, int port)>;

/** Every non-loopback IPv4 address of the source, classified and probed, in the source's order. */
std::vector<NetworkCandidate> collectLocalCandidates(const qvplatform::NetworkInterfaceSource& source, int port,
                                                     const ReachabilityTest& reachable);

/** The candidates worth advertising (private, reachable, not virtual), best route first. */
std::vector<NetworkCandidate> selectAdvertisedCandidates(std::vector<NetworkCandidate> candidates);

/** The pairing QR payload, compact JSON of type "desktop_pairing". */
std::string buildQrPayloadJson(const DesktopIdentity& identity, int port,
                               const std::vector<NetworkCandidate>& advertised, const std::string& createdAt);
