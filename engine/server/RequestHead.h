#pragma once

// The head of an HTTP request (request line, header lines, blank line) as it arrives: whether
// it is complete, too long to be one, and whether it frames its body unambiguously. The engine
// checks a head before the HTTP library parses it, so that a peer can neither make it buffer
// lines without end nor smuggle a second request inside a body.

#include <cstddef>
#include <cstdint>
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
};

namespace request_head
{
/** Longest request line and longest header line, each with its line end; the library answers
    414 and 400 above these. */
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

/** The body framing of a complete head is one the engine and every proxy read alike: at most
    one Content-Length, made of decimal digits only (a number too large for any body is
    the request guard's to refuse), and no field name holding white space (a
    name such as "Content-Length " would be ignored by the library and its body taken for the
    next request). */
bool hasSoundFraming(std::string_view head);

/** How a complete head of sound framing frames its body. A Transfer-Encoding other than one
    "chunked" alone cannot be read; with none and no Content-Length the body is empty. */
RequestFraming framing(std::string_view head);
} // namespace request_head
