#pragma once

#include <chrono>
#include <string>

/** A phone's pairing request and the desktop user's decision on it. */
struct PendingPairingRequest
{
    std::string requestId;
    std::string secretHash;
    std::string androidDeviceId;
    std::string deviceName;
    std::string appVersion;
    std::string connectionMethod;
    std::string sourceAddress;
    std::string state;
    std::chrono::steady_clock::time_point createdAt {};
    std::chrono::steady_clock::time_point expiresAt {};
    std::chrono::steady_clock::time_point decidedAt {};
};
