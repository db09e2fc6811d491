#include "server/WebGuard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace web_guard
{
namespace
{
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

/** Nothing, or ":" and a port of at most five digits (RFC 3986 allows an empty port). */
bool isPortPart(std::string_view rest)
{
    if (rest.empty())
        return true;
    if (rest.front() != ':' || rest.size() > 6)
        return false;
    return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

bool isAddress(int family, std::string_view text)
{
    unsigned char address[sizeof(in6_addr)];
    return !text.empty() && ::inet_pton(family, std::string(text).c_str(), address) == 1;
}
} // namespace

bool hostNamesEngine(std::string_view host, const EngineNames& names)
{
    if (!host.empty() && host.front() == '[')
    {
        const size_t close = host.find(']');
        return close != std::string_view::npos && isPortPart(host.substr(close + 1))
               && isAddress(AF_INET6, host.substr(1, close - 1));
    }
    const size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name.empty() || (colon != std::string_view::npos && !isPortPart(host.substr(colon))))
        return false;
    // Dotted decimal only (inet_pton takes no shortened or octal forms).
    if (isAddress(AF_INET, name))
        return true;
    return equalsIgnoringCase(name, "localhost") || (!names.hostName.empty() && equalsIgnoringCase(name, names.hostName))
           || (!names.advertisedName.empty() && equalsIgnoringCase(name, names.advertisedName));
}

Verdict judge(const RequestMarks& marks, const EngineNames& names)
{
    if (!marks.host || !hostNamesEngine(*marks.host, names))
        return Verdict::foreignHost;
    // The engine serves no page and answers no CORS preflight: a request with an Origin is a
    // page's, and so is one a browser marks as coming from a site ("none" is the user's own
    // navigation).
    if (marks.hasOrigin || (marks.secFetchSite && *marks.secFetchSite != "none"))
        return Verdict::webPage;
    return Verdict::allowed;
}
} // namespace web_guard
