#pragma once

// The head of an HTTP request (request line, header lines, blank line) as it arrives: whether
// it is complete, too long to be one, and whether it frames its body unambiguously. The engine
// checks a head before the HTTP library parses it, so that a peer can neither make it buffer
// lines without end nor smuggle a second request inside a body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/** How the head of a request frames its body. */
struct RequestFraming
{
    enum class Kind
    {
        none,       // neither Content-Length nor Transfer-Encoding: the body is empty
        length,     // Content-Length
        chunked,    // Transfer-Encoding: chunked
        unreadable, // another transfer coding: no body can be read, the connection ends with the request
    };
    Kind kind = Kind::none;
    uint64_t length = 0;
    /** A transfer coding came with a Content-Length: the body is read by its coding and the
        connection ends once the request is answered. */
    bool closeAfterReply = false;
    /** An HTTP/1.1 request with `Expect: 100-continue`: its client waits for the interim reply
        before it sends the body, which the connection sends only once the body is read. */
    bool awaitsContinue = false;
};

namespace request_head
{
/** Longest request line and longest header line, each with its line end; the library answers
    414 and 400 above these. A header line counts as long as it is handed on (see handedOn()). */
inline constexpr size_t kLineLimit = 8192;
/** Longest head, blank line included. */
inline constexpr size_t kHeadLimit = 65536;

enum class Outcome
{
    incomplete,         // no blank line yet, nothing too long so far
    complete,           // `length` bytes hold the whole head
    requestLineTooLong, // answered 414
    headerLineTooLong,  // answered 400
    headTooLarge,       // answered 431
    malformedLine,      // a line ending in a bare LF, or a folded header line: answered 400
};

struct Scan
{
    Outcome outcome = Outcome::incomplete;
    size_t length = 0;
};

/** Looks at the bytes received so far on a connection for the head of its next request. Lines
    end at LF; the head ends at the first line after the request line that is just CRLF, as the
    library reads it. A line or head that is already over its limit is reported at once, before
    its end has arrived; so is a line that ends in LF without CR, or a header line that starts
    with a space or tab (an obsolete folded continuation), both of which the library would
    drop silently while another reader took them for part of the head. */
Scan scan(std::string_view received, size_t headLimit = kHeadLimit);

/** Why a complete head is refused with 400 and its connection closed; `none` for a head the
    engine and every proxy read alike. */
enum class Fault
{
    none,
    bareLineFeed,      // a line that ends in LF without CR
    controlCharacter,  // a control character (bare CR and NUL included) in the request line, a name or a value
    invalidFieldName,  // a field name that is empty or not a token (white space before the colon included)
    missingColon,      // a header line without a colon
    ambiguousLength,   // more than one Content-Length, or one that is not decimal digits only
    missingHost,       // an HTTP/1.1 request without Host
    duplicateHost,     // more than one Host line
};

/** Checks every line of a complete head (one that scan() found complete). A number too large
    for any body is not refused here: that is the request guard's to answer. */
Fault check(std::string_view head);

/** The head is one that check() lets through. */
inline bool hasSoundFraming(std::string_view head)
{
    return check(head) == Fault::none;
}

/** How a complete head of sound framing frames its body. A Transfer-Encoding other than one
    "chunked" alone cannot be read; with none and no Content-Length the body is empty. A
    Transfer-Encoding overrides a Content-Length, and the connection then ends with the
    request. */
RequestFraming framing(std::string_view head);

/** The head as the HTTP library is given it, so that every header value the library and the
    routes read is the value as sent, the one check() and framing() judged. The library
    percent-decodes header values (RFC 9110 gives them no such encoding), so each "%" of a value
    is handed on as "%25", which it decodes back to "%". An `Expect: 100-continue` line is left
    out: the connection itself sends the interim reply, once the body is read (see
    RequestFraming::awaitsContinue). Every other byte is handed on as it arrived. */
std::string handedOn(std::string_view head);
} // namespace request_head
