#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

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
