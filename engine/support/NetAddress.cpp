/*
 * Classifies textual addresses, first reducing the IPv4-mapped form to plain dotted IPv4.
 */
#include "support/NetAddress.h"

#include <arpa/inet.h>

std::string normalizedRemoteAddress(const std::string& address)
{
    static const std::string prefix = "::ffff:";
    if (address.compare(0, prefix.size(), prefix) == 0)
        return address.substr(prefix.size());
    return address;
}

bool isPrivateOrLinkLocalIPv4(const std::string& address)
{
    const std::string plain = normalizedRemoteAddress(address);
    in_addr parsed {};
    if (::inet_pton(AF_INET, plain.c_str(), &parsed) != 1)
        return false;
    const uint32_t a = ntohl(parsed.s_addr);
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u)
           || (a >> 16) == ((169u << 8) | 254u);
}
