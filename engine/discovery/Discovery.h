#pragma once

// Nearby discovery: what the engine advertises over DNS-SD and how its UDP responder
// answers a phone's "discover" datagram. The server's discovery thread uses these; they
// hold no state.

#include "pairing/DesktopIdentity.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace discovery
{
constexpr int kUdpPort = 8081;
/** Largest datagram the responder reads; anything longer is not a discovery request. */
constexpr size_t kDatagramLimit = 2047;
/** Longest entry a TXT record can hold (its length is one byte). */
constexpr size_t kTxtEntryLimit = 255;
inline constexpr const char* kServiceType = "_quorvin._tcp";

/** "Quorvin - " followed by the desktop name. */
std::string serviceName(const DesktopIdentity& identity);

/** The TXT record in wire form: entries pv, id, name, port and approval, in this order, each
    one length byte and "key=value"; an entry longer than 255 bytes is left out. */
std::string txtRecord(const DesktopIdentity& identity, int httpPort);

/** The compact "discovery_response" for a datagram that is a valid discover request, or
    nothing when the datagram is to be ignored. The sender's address is checked by the caller. */
std::optional<std::string> replyTo(std::string_view datagram, const DesktopIdentity& identity, int httpPort);
} // namespace discovery
