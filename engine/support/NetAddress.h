#pragma once

#include <string>

/** Removes a leading "::ffff:" (an IPv4-mapped IPv6 address); anything else is returned unchanged. */
std::string normalizedRemoteAddress(const std::string& address);

/** True for dotted IPv4 addresses in 10/8, 172.16/12, 192.168/16 or 169.254/16 (after
    normalisation). Loopback is not private by this test. */
bool isPrivateOrLinkLocalIPv4(const std::string& address);
