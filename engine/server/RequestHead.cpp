#include "server/RequestHead.h"

#include "server/FieldText.h"

#include <cctype>

namespace request_head
{
using field_text::equalsIgnoringCase;
using field_text::trimmed;

namespace
{
/** The bytes a header line grows by when handed on: two for each "%" of its value. */
size_t growthWhenHandedOn(std::string_view line)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return 0;
    size_t growth = 0;
    for (size_t i = colon + 1; i < line.size(); ++i)
        if (line[i] == '%')
            growth += 2;
    return growth;
}
} // namespace

Scan scan(std::string_view received, size_t headLimit)
{
    size_t pos = 0;
    for (size_t line = 0;; ++line)
    {
        const size_t eol = received.find('\n', pos);
        const Outcome tooLong = line == 0 ? Outcome::requestLineTooLong : Outcome::headerLineTooLong;
        const std::string_view text = received.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol + 1 - pos);
        const size_t growth = line == 0 ? 0 : growthWhenHandedOn(text);
        if (eol == std::string_view::npos)
        {
            // The line's end is still to come, so it will be at least one byte longer.
            if (text.size() + growth >= kLineLimit)
                return { tooLong, 0 };
            if (received.size() > headLimit)
                return { Outcome::headTooLarge, 0 };
            return { Outcome::incomplete, 0 };
        }
        const size_t length = eol + 1 - pos;
        if (length + growth > kLineLimit)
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
/** tchar of RFC 9110 5.6.2: the characters of a token. */
bool isTokenCharacter(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    switch (c)
    {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

/** A control character other than HTAB: none may stand in a request line, a field name or a
    field value (RFC 9110 5.5: CR, LF and NUL are invalid in a value; RFC 9112 2.2: a bare CR
    is refused, not taken for a line end). DEL is no VCHAR either. */
bool holdsControlCharacter(std::string_view text)
{
    for (const char ch : text)
    {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    }
    return false;
}
} // namespace

Fault check(std::string_view head)
{
    // scan() has found the head complete, every line ending in CRLF.
    const size_t requestLineEnd = head.find('\n');
    if (requestLineEnd == std::string_view::npos || requestLineEnd == 0 || head[requestLineEnd - 1] != '\r')
        return Fault::bareLineFeed;
    const std::string_view requestLine = head.substr(0, requestLineEnd - 1);
    // RFC 9112 3: method SP request-target SP HTTP-version, none of which holds a control
    // character; a bare CR in it is refused (RFC 9112 2.2).
    if (holdsControlCharacter(requestLine))
        return Fault::controlCharacter;
    // RFC 9112 3.2: Host is required of HTTP/1.1 (and of any later 1.x); HTTP/1.0 may leave it out.
    const size_t lastSpace = requestLine.rfind(' ');
    const std::string_view version =
        lastSpace == std::string_view::npos ? std::string_view() : requestLine.substr(lastSpace + 1);
    const bool needsHost = version != "HTTP/1.0";

    size_t lengths = 0;
    size_t hosts = 0;
    size_t pos = requestLineEnd + 1;
    while (pos < head.size())
    {
        const size_t eol = head.find('\n', pos);
        if (eol == std::string_view::npos)
            break;
        std::string_view line = head.substr(pos, eol - pos);
        pos = eol + 1;
        // RFC 9112 2.2: a line ends in CRLF; scan() refuses a bare LF before this is reached.
        if (line.empty() || line.back() != '\r')
            return Fault::bareLineFeed;
        line.remove_suffix(1);
        if (line.empty())
            break; // the blank line that ends the head
        // RFC 9110 5.5 and RFC 9112 2.2: CR (bare), LF, NUL and the other controls but HTAB
        // are refused in a name or a value, never passed on or replaced.
        if (holdsControlCharacter(line))
            return Fault::controlCharacter;
        // RFC 9112 5: a field line is field-name ":" OWS field-value OWS. A line without a colon
        // is not one; the library would drop it and a proxy might not.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return Fault::missingColon;
        // RFC 9110 5.1: a field name is a token. RFC 9112 5.1: white space between the name and
        // the colon is refused with 400 (such a name would be ignored by the library and its
        // body taken for the next request). Obsolete line folding (RFC 9112 5.2) is refused by
        // scan().
        const std::string_view name = line.substr(0, colon);
        if (name.empty())
            return Fault::invalidFieldName;
        for (const char c : name)
            if (!isTokenCharacter(static_cast<unsigned char>(c)))
                return Fault::invalidFieldName;
        // RFC 9112 3.2: more than one Host line is refused with 400.
        if (equalsIgnoringCase(name, "Host") && ++hosts > 1)
            return Fault::duplicateHost;
        if (!equalsIgnoringCase(name, "Content-Length"))
            continue;
        // RFC 9112 6.3: a Content-Length that is not one decimal number is an unrecoverable
        // framing error (400, connection closed); RFC 9110 8.6 allows a list of equal values,
        // which we refuse as well, as the library would not read it.
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (++lengths > 1 || value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos)
            return Fault::ambiguousLength;
    }
    if (hosts == 0 && needsHost)
        return Fault::missingHost;
    return Fault::none;
}

namespace
{
/** Calls `visit(line, name, value)` for each header line of a complete head (line without its
    CRLF, value trimmed); lines that are not field lines are passed with an empty name. */
template <typename Visit>
void forEachHeaderLine(std::string_view head, Visit visit)
{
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
        visit(line, line.substr(0, colon), trimmed(line.substr(colon + 1)));
    }
}

bool isHttp11OrLater(std::string_view head)
{
    const std::string_view requestLine = head.substr(0, head.find("\r\n"));
    const size_t lastSpace = requestLine.rfind(' ');
    return lastSpace != std::string_view::npos && requestLine.substr(lastSpace + 1) != "HTTP/1.0";
}

bool expectsContinue(std::string_view name, std::string_view value)
{
    return equalsIgnoringCase(name, "Expect") && equalsIgnoringCase(value, "100-continue");
}
} // namespace

RequestFraming framing(std::string_view head)
{
    size_t codings = 0;
    bool chunked = false;
    bool hasLength = false;
    bool expectation = false;
    uint64_t length = 0;
    forEachHeaderLine(head, [&](std::string_view, std::string_view name, std::string_view value) {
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
        else if (expectsContinue(name, value))
            expectation = true;
    });
    // RFC 9110 10.1.1: an expectation in an HTTP/1.0 request is ignored.
    const bool awaitsContinue = expectation && isHttp11OrLater(head);
    // RFC 9112 6.1: a Transfer-Encoding overrides a Content-Length, and the connection must be
    // closed after the reply to such a request, since another reader may have taken the length.
    if (codings > 0)
        return { codings == 1 && chunked ? RequestFraming::Kind::chunked : RequestFraming::Kind::unreadable, 0,
                 hasLength, awaitsContinue };
    if (hasLength)
        return { RequestFraming::Kind::length, length, false, awaitsContinue };
    return { RequestFraming::Kind::none, 0, false, false };
}

std::string handedOn(std::string_view head)
{
    std::string out;
    out.reserve(head.size() + 64);
    const size_t requestLineEnd = head.find('\n');
    if (requestLineEnd == std::string_view::npos)
        return std::string(head);
    out.append(head.substr(0, requestLineEnd + 1));
    size_t pos = requestLineEnd + 1;
    while (pos < head.size())
    {
        size_t eol = head.find('\n', pos);
        if (eol == std::string_view::npos)
            eol = head.size() - 1;
        const std::string_view line = head.substr(pos, eol + 1 - pos);
        pos = eol + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
        {
            out.append(line); // the blank line that ends the head
            continue;
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.remove_suffix(1);
        if (expectsContinue(line.substr(0, colon), trimmed(value)))
            continue;
        for (size_t i = 0; i < line.size(); ++i)
        {
            if (i > colon && line[i] == '%')
                out.append("%25");
            else
                out.push_back(line[i]);
        }
    }
    return out;
}
} // namespace request_head
