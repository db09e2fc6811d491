#pragma once

// Requests a web page makes are no client's. A page the user opens may send requests to
// 127.0.0.1:8080 or to the engine's LAN address, and with a name of its own made to resolve to
// one of them (DNS rebinding) it may read the replies as well. The engine's own clients (the
// plug-in, its editor, paired phones) name the engine by address or by a name the engine
// answers to, and never send Origin or Sec-Fetch-Site; a page's browser always sends Host with
// the page's own name and marks its cross-site requests. So the engine answers a request only
// when its Host names this engine and no browser marks it as a page's.

#include <optional>
#include <string>
#include <string_view>

namespace web_guard
{
/** The names the engine answers to besides address literals and "localhost". */
struct EngineNames
{
    std::string hostName;       // the system's host name
    std::string advertisedName; // the ".local" name DNS-SD advertises; empty when none
};

/** Whether a Host value names this engine: an IPv4 literal, a bracketed IPv6 literal,
    "localhost" or one of `names`, each with or without a port, letters compared without
    regard to case. An empty value, or one with anything more, names something else. */
bool hostNamesEngine(std::string_view host, const EngineNames& names);

/** What the engine needs to know of a request to decide whether a page sent it. */
struct RequestMarks
{
    std::optional<std::string> host;          // the Host value; none without a Host line
    bool hasOrigin = false;                   // an Origin line, whatever its value
    std::optional<std::string> secFetchSite;  // the Sec-Fetch-Site value, when there is one
};

enum class Verdict
{
    allowed,
    foreignHost, // Host missing or naming another host
    webPage,     // Origin present, or Sec-Fetch-Site present and not "none"
};

Verdict judge(const RequestMarks& marks, const EngineNames& names);

/** The plain-text reply bodies of the two refusals (status 403). */
inline constexpr const char* kForeignHostText = "Host does not name this engine";
inline constexpr const char* kWebPageText = "Web pages cannot use this engine";
} // namespace web_guard
