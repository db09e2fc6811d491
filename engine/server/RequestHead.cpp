#include "server/RequestHead.h"

#include <cctype>

namespace request_head
{
Scan scan(std::string_view received, size_t headLimit)
{
    size_t pos = 0;
    for (size_t line = 0;; ++line)
    {
        const size_t eol = received.find('\n', pos);
        const Outcome tooLong = line == 0 ? Outcome::requestLineTooLong : Outcome::headerLineTooLong;
        if (eol == std::string_view::npos)
        {
            // The line's end is still to come, so it will be at least one byte longer.
            if (received.size() - pos >= kLineLimit)
                return { tooLong, 0 };
            if (received.size() > headLimit)
                return { Outcome::headTooLarge, 0 };
            return { Outcome::incomplete, 0 };
        }
        const size_t length = eol + 1 - pos;
        if (length > kLineLimit)
            return { tooLong, 0 };
        if (eol + 1 > headLimit)
            return { Outcome::headTooLarge, 0 };
        if (eol == pos || received[eol - 1] != '\r' || (line > 0 && (received[pos] == ' ' || received[pos] == '\t')))
            return { Outcome::malformedLine, 0 };
        if (line > 0 && length == 2 && received[pos] == '\r')
            return { Outcome::complete, eol + 1 };
        pos = eol + 1;
    }
}

namespace
{
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}
} // namespace

bool hasSoundFraming(std::string_view head)
{
    size_t lengths = 0;
    size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size())
    {
        const size_t start = pos + 1;
        pos = head.find('\n', start);
        if (pos == std::string_view::npos)
            break;
        std::string_view line = head.substr(start, pos - start);
        // The library skips lines that do not end in CRLF, and lines without a colon.
        if (line.empty() || line.back() != '\r')
            continue;
        line.remove_suffix(1);
        const size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
            return false;
        if (!equalsIgnoringCase(name, "Content-Length"))
            continue;
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (++lengths > 1 || value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
    }
    return true;
}
RequestFraming framing(std::string_view head)
{
    size_t codings = 0;
    bool chunked = false;
    bool hasLength = false;
    uint64_t length = 0;
    size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size())
    {
        const size_t start = pos + 1;
        pos = head.find('\n', start);
        if (pos == std::string_view::npos)
            break;
        std::string_view line = head.substr(start, pos - start);
        if (line.empty() || line.back() != '\r')
            continue;
        line.remove_suffix(1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Transfer-Encoding"))
        {
            ++codings;
            chunked = equalsIgnoringCase(value, "chunked");
        }
        else if (equalsIgnoringCase(name, "Content-Length"))
        {
            hasLength = true;
            for (const char c : value)
                length = length > (UINT64_MAX - 9) / 10 ? UINT64_MAX : length * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    if (codings > 0)
        return { codings == 1 && chunked ? RequestFraming::Kind::chunked : RequestFraming::Kind::unreadable, 0 };
    if (hasLength)
        return { RequestFraming::Kind::length, length };
    return {};
}
} // namespace request_head
