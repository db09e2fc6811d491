// Request heads as they arrive: where they end, when they are too long, and which framings are
// refused before the library sees them.

#include "server/RequestHead.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace
{
using request_head::Outcome;

// scan() judges the bytes received so far. A head that merely stops early is incomplete, but a
// fault already visible is reported at once: the row folded with a tab has no blank line yet and
// is still malformedLine.
TEST(RequestHead, ScanTable)
{
    // Behind "X: " the same string makes a header line three bytes too long, and one more "a"
    // makes a request line one byte too long. With no CRLF yet, kLineLimit bytes are refused
    // already, while kLineLimit - 1 are still incomplete.
    const std::string line8k(request_head::kLineLimit - 2, 'a'); // with CRLF exactly at the limit
    struct Case
    {
        const char* name;
        std::string received;
        Outcome outcome;
        // Counts the bytes up to and including the blank line, so a body starts at this offset: a
        // 16-byte request line, a 9-byte Host line and the 2-byte blank line make 27. It is 0 for
        // every outcome other than complete.
        size_t length;
    } cases[] = {
        { "empty", "", Outcome::incomplete, 0 },
        { "request line only", "GET / HTTP/1.1\r\n", Outcome::incomplete, 0 },
        { "complete", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::complete, 27 },
        { "complete with body after it", "GET / HTTP/1.1\r\n\r\nBODY", Outcome::complete, 18 },
        { "LF-only header line", "GET / HTTP/1.1\r\nA: b\n", Outcome::malformedLine, 0 },
        { "LF-only header line before CRLF", "GET / HTTP/1.1\r\nA: b\n\r\n", Outcome::malformedLine, 0 },
        { "LF-only request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", Outcome::malformedLine, 0 },
        { "LF-only blank line", "GET / HTTP/1.1\r\nHost: x\r\n\n", Outcome::malformedLine, 0 },
        { "folded line", "POST / HTTP/1.1\r\nContent-Length: 0\r\n 37\r\n\r\n", Outcome::malformedLine, 0 },
        { "folded with a tab", "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n", Outcome::malformedLine, 0 },
        { "blanks inside a line are kept", "GET / HTTP/1.1\r\nA: b  c\r\n\r\n", Outcome::complete, 27 },
        { "request line at the limit", line8k + "\r\n\r\n", Outcome::complete, line8k.size() + 4 },
        { "request line over the limit", line8k + "a\r\n\r\n", Outcome::requestLineTooLong, 0 },
        { "request line over the limit before its end", std::string(request_head::kLineLimit, 'a'),
          Outcome::requestLineTooLong, 0 },
        { "request line just under, still open", std::string(request_head::kLineLimit - 1, 'a'),
          Outcome::incomplete, 0 },
        { "header line over the limit", "GET / HTTP/1.1\r\nX: " + line8k + "\r\n\r\n", Outcome::headerLineTooLong,
          0 },
        { "header line over the limit before its end", "GET / HTTP/1.1\r\n" + std::string(9000, 'b'),
          Outcome::headerLineTooLong, 0 },
    };
    for (const auto& c : cases)
    {
        const auto scan = request_head::scan(c.received);
        EXPECT_EQ(c.outcome, scan.outcome) << c.name;
        EXPECT_EQ(c.length, scan.length) << c.name;
    }
}

TEST(RequestHead, HeadLimitCountsEveryLine)
{
    std::string head = "GET / HTTP/1.1\r\n";
    // Ends 1 to 13 bytes over the limit with short lines only, so the total alone can be what is
    // refused.
    while (head.size() <= request_head::kHeadLimit)
        head += "X-Many: yes\r\n";
    // An unfinished head over the limit is refused, not reported as incomplete; otherwise a reader
    // that waits for the blank line would go on buffering.
    EXPECT_EQ(Outcome::headTooLarge, request_head::scan(head).outcome);
    EXPECT_EQ(Outcome::headTooLarge, request_head::scan(head + "\r\n").outcome);

    std::string fits = "GET / HTTP/1.1\r\n";
    // 13 is the length of one more header line and 2 that of the blank line. The finished head
    // therefore ends at the limit or at most 12 bytes below it.
    while (fits.size() + 13 + 2 <= request_head::kHeadLimit)
        fits += "X-Many: yes\r\n";
    EXPECT_EQ(Outcome::complete, request_head::scan(fits + "\r\n").outcome);
}

// A length must be readable in just one way. Blanks around the value, leading zeros and letter
// case are tolerated, but a repeated Content-Length is refused even when both values agree, as are
// signs, hex, inner blanks and an empty value.
TEST(RequestHead, FramingTable)
{
    struct Case
    {
        const char* headers;
        // The long negative row shows why a sign is refused: strtoull would accept
        // -18446744073709551615 and wrap it to 1. A number too large for 64 bits is still sound,
        // since its meaning is clear.
        bool sound;
    } cases[] = {
        { "", true },
        { "Content-Length: 12\r\n", true },
        { "Content-Length:12\r\n", true },
        { "content-length:  12 \r\n", true },
        { "Content-Length: 0012\r\n", true },
        { "Content-Length: 12\r\nContent-Length: 12\r\n", false },
        { "Content-Length: 12\r\nCONTENT-LENGTH: 5\r\n", false },
        { "Content-Length: 12x\r\n", false },
        { "Content-Length: +12\r\n", false },
        { "Content-Length: -18446744073709551615\r\n", false },
        { "Content-Length: 0x0c\r\n", false },
        { "Content-Length: 1 2\r\n", false },
        { "Content-Length:\r\n", false },
        { "Content-Length: 99999999999999999999999\r\n", true }, // too large: refused by the guard
        { "Content-Length : 12\r\n", false },
        { "Host: x\r\n X-Folded: yes\r\n", false },
        { "Content-Length: 12\r\n\tContent-Length: 5\r\n", false },
        { "no colon here\r\n", false },
        { "Content-Length: 5\n", false }, // the library would skip it; a proxy might not
        { "Transfer-Encoding: chunked\r\n", true },
    };
    for (const auto& c : cases)
    {
        const std::string head = std::string("POST /x HTTP/1.1\r\nHost: e\r\n") + c.headers + "\r\n";
        EXPECT_EQ(c.sound, request_head::hasSoundFraming(head)) << c.headers;
    }
}
// A transfer coding outranks a length: chunked next to Content-Length: 5 gives Kind::chunked with
// length 0. Only a single chunked coding is read. A list, a repeated line or an empty value gives
// unreadable and not none, because none would leave the body's bytes to be taken for the next
// request.
TEST(RequestHead, BodyFramingTable)
{
    using Kind = RequestFraming::Kind;
    struct Case
    {
        const char* headers;
        Kind kind;
        // Is 0 unless the kind is length. Digits beyond 64 bits saturate at UINT64_MAX instead of
        // wrapping, so a huge length cannot pass for a small one.
        uint64_t length;
    } cases[] = {
        { "", Kind::none, 0 },
        { "Content-Type: application/json\r\n", Kind::none, 0 },
        { "Content-Length: 0\r\n", Kind::length, 0 },
        { "content-length:  37 \r\n", Kind::length, 37 },
        { "Content-Length: 99999999999999999999999\r\n", Kind::length, UINT64_MAX },
        { "Transfer-Encoding: chunked\r\n", Kind::chunked, 0 },
        { "transfer-encoding: CHUNKED\r\nContent-Length: 5\r\n", Kind::chunked, 0 },
        { "Transfer-Encoding: gzip, chunked\r\n", Kind::unreadable, 0 },
        { "Transfer-Encoding: gzip\r\n", Kind::unreadable, 0 },
        { "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", Kind::unreadable, 0 },
        { "Transfer-Encoding:\r\n", Kind::unreadable, 0 },
    };
    for (const auto& c : cases)
    {
        const std::string head = std::string("POST /x HTTP/1.1\r\nHost: e\r\n") + c.headers + "\r\n";
        const auto framing = request_head::framing(head);
        EXPECT_EQ(c.kind, framing.kind) << c.headers;
        EXPECT_EQ(c.length, framing.length) << c.headers;
    }
}

// The coding decides the kind, but with a length beside it closeAfterReply is set, because another
// reader of the same bytes could have gone by the length and put the end of the request elsewhere.
// The order of the two lines does not matter, and either one alone leaves the flag false.
TEST(RequestHead, TransferCodingWithLengthEndsTheConnection)
{
    using Kind = RequestFraming::Kind;
    struct Case
    {
        const char* headers;
        Kind kind;
        bool closes;
    } cases[] = {
        { "Transfer-Encoding: chunked\r\n", Kind::chunked, false },
        { "Content-Length: 6\r\n", Kind::length, false },
        { "Transfer-Encoding: chunked\r\nContent-Length: 6\r\n", Kind::chunked, true },
        { "Content-Length: 6\r\nTransfer-Encoding: chunked\t\r\n", Kind::chunked, true },
        { "Content-Length: 6\r\nTransfer-Encoding: gzip\r\n", Kind::unreadable, true },
    };
    for (const auto& c : cases)
    {
        const std::string head = std::string("POST /api/v1/takes HTTP/1.1\r\nHost: e\r\n") + c.headers + "\r\n";
        // The gzip row passes here as well: a coding that cannot be read is no fault of the head,
        // and just framing() tells it apart.
        EXPECT_TRUE(request_head::hasSoundFraming(head)) << c.headers;
        const auto framing = request_head::framing(head);
        EXPECT_EQ(c.kind, framing.kind) << c.headers;
        EXPECT_EQ(c.closes, framing.closeAfterReply) << c.headers;
    }
}

// Where faults could overlap, the rows fix which one is reported: a NUL or a bare CR in a name is
// controlCharacter, not invalidFieldName. An obs-text byte is refused in a name but allowed in a
// value. A missing Host matters on HTTP/1.1 and not on HTTP/1.0, while a repeated one is refused
// on both.
TEST(RequestHead, RefusedHeadsTable)
{
    using request_head::Fault;
    using namespace std::string_literals;
    struct Case
    {
        const char* name;
        // Has to be a std::string, since some heads contain a NUL. Their literals carry the s
        // suffix, which keeps the bytes after it; converting a plain literal would stop there and
        // drop the end of the head.
        std::string head;
        Fault fault;
    } cases[] = {
        { "plain", "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", Fault::none },
        { "HTTP/1.0 without Host", "GET /api/v1/status HTTP/1.0\r\n\r\n", Fault::none },
        { "obs-text in a value", "GET / HTTP/1.1\r\nHost: e\r\nX-Name: caf\xc3\xa9\r\n\r\n", Fault::none },
        { "tab in a value", "GET / HTTP/1.1\r\nHost: e\r\nX-A: b\tc\r\n\r\n", Fault::none },
        { "every token character in a name", "GET / HTTP/1.1\r\nHost: e\r\n!#$%&'*+-.^_`|~09azAZ: v\r\n\r\n",
          Fault::none },
        // Names that are not tokens.
        { "obs-text in a name", "POST / HTTP/1.1\r\nHost: e\r\nContent-Length\x85: 10\r\n\r\n",
          Fault::invalidFieldName },
        { "brackets in a name", "GET / HTTP/1.1\r\nHost: e\r\nX-Invalid[]: x\r\n\r\n", Fault::invalidFieldName },
        { "space before the colon", "GET / HTTP/1.1\r\nHost: e\r\nContent-Length : 1\r\n\r\n",
          Fault::invalidFieldName },
        { "empty name", "GET / HTTP/1.1\r\nHost: e\r\n: x\r\n\r\n", Fault::invalidFieldName },
        { "quote in a name", "GET / HTTP/1.1\r\nHost: e\r\nX\"Y: x\r\n\r\n", Fault::invalidFieldName },
        { "no colon", "POST / HTTP/1.1\r\nHost: e\r\nContent-Length 10\r\n\r\n", Fault::missingColon },
        // Control characters.
        { "control character in a name", "POST / HTTP/1.1\r\nHost: e\r\nTransfer-Encoding\x01: chunked\r\n\r\n",
          Fault::controlCharacter },
        { "bare CR before a name", "GET / HTTP/1.1\r\nHost: e\r\n\rSome-Header: Test\r\n\r\n",
          Fault::controlCharacter },
        { "bare CR inside a value", "GET / HTTP/1.1\r\nHost: e\r\nX: X\r\x01Transfer-Encoding: chunked\r\n\r\n",
          Fault::controlCharacter },
        { "NUL in a value", "GET / HTTP/1.1\r\nHost: e\r\nX: a\0b\r\n\r\n"s, Fault::controlCharacter },
        { "NUL in a name", "GET / HTTP/1.1\r\nHost: e\r\nX\0: b\r\n\r\n"s, Fault::controlCharacter },
        { "escape in a value", "GET / HTTP/1.1\r\nHost: e\r\nX: \x1b[1m\r\n\r\n", Fault::controlCharacter },
        { "DEL in a value", "GET / HTTP/1.1\r\nHost: e\r\nX: a\x7f\r\n\r\n", Fault::controlCharacter },
        { "bare CR in the request line", "GET /a\rb HTTP/1.1\r\nHost: e\r\n\r\n", Fault::controlCharacter },
        { "NUL in the request line", "GET /a\0 HTTP/1.1\r\nHost: e\r\n\r\n"s, Fault::controlCharacter },
        { "bare LF line", "GET / HTTP/1.1\r\nHost: e\r\nX: a\n\r\n", Fault::bareLineFeed },
        // Host.
        { "HTTP/1.1 without Host", "GET /api/v1/status HTTP/1.1\r\n\r\n", Fault::missingHost },
        { "HTTP/1.1 with Host only in other letters", "GET / HTTP/1.1\r\nhOsT: e\r\n\r\n", Fault::none },
        { "two Host lines", "GET / HTTP/1.1\r\nHost: e\r\nHost: e\r\n\r\n", Fault::duplicateHost },
        { "two Host lines in other letters", "GET / HTTP/1.1\r\nHost: e\r\nhost: f\r\n\r\n", Fault::duplicateHost },
        { "two Host lines on HTTP/1.0", "GET / HTTP/1.0\r\nHost: e\r\nHost: f\r\n\r\n", Fault::duplicateHost },
        { "an empty Host line and another", "GET / HTTP/1.1\r\nHost:\r\nHost: e\r\n\r\n", Fault::duplicateHost },
        { "X-Host is not Host", "GET / HTTP/1.1\r\nX-Host: e\r\n\r\n", Fault::missingHost },
        // Length.
        { "two lengths", "POST / HTTP/1.1\r\nHost: e\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
          Fault::ambiguousLength },
        { "length list", "POST / HTTP/1.1\r\nHost: e\r\nContent-Length: 1, 1\r\n\r\n", Fault::ambiguousLength },
    };
    for (const auto& c : cases)
    {
        // scan() finds a bare LF first; the check refuses it again on its own.
        EXPECT_EQ(c.fault == Fault::bareLineFeed ? Outcome::malformedLine : Outcome::complete,
                  request_head::scan(c.head).outcome)
            << c.name;
        EXPECT_EQ(c.fault, request_head::check(c.head)) << c.name;
        // Holds the two functions together: framing is sound exactly when check() finds no fault.
        EXPECT_EQ(c.fault == Fault::none, request_head::hasSoundFraming(c.head)) << c.name;
    }
}

// Three things are needed at once: HTTP/1.1, a body announced by a length or a transfer coding,
// and an Expect value equal to 100-continue once blanks are trimmed and letter case is ignored.
// The value is compared as sent, so 100-continue%00 does not match.
TEST(RequestHead, ClientsThatWaitForContinue)
{
    struct Case
    {
        const char* head;
        bool awaits;
    } cases[] = {
        { "POST /x HTTP/1.1\r\nHost: e\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true },
        { "POST /x HTTP/1.1\r\nHost: e\r\nexpect:  100-Continue \r\nTransfer-Encoding: chunked\r\n\r\n", true },
        // An HTTP/1.0 client's expectation is ignored; a request without a body has none to wait for.
        { "POST /x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false },
        { "GET /x HTTP/1.1\r\nHost: e\r\nExpect: 100-continue\r\n\r\n", false },
        { "POST /x HTTP/1.1\r\nHost: e\r\nExpect: 100-continue%00\r\nContent-Length: 5\r\n\r\n", false },
        { "POST /x HTTP/1.1\r\nHost: e\r\nX-Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.awaits, request_head::framing(c.head).awaitsContinue) << c.head;
}

// The library percent-decodes header values, so a "%" in a value goes out as "%25"; otherwise
// a%0d%0aX: 1 would decode into a value with a line break in it. The request line and field names
// are left alone, and an Expect line is dropped only if its whole value is 100-continue.
TEST(RequestHead, HeadIsHandedOnWithValuesTheLibraryDecodesBackToTheirBytes)
{
    struct Case
    {
        const char* head;
        const char* handedOn;
    } cases[] = {
        { "GET /a%20b HTTP/1.1\r\nHost: e\r\n\r\n", "GET /a%20b HTTP/1.1\r\nHost: e\r\n\r\n" },
        { "GET / HTTP/1.1\r\nHost: a%0d%0aX: 1\r\nX%: %%u0041\r\n\r\n",
          "GET / HTTP/1.1\r\nHost: a%250d%250aX: 1\r\nX%: %25%25u0041\r\n\r\n" },
        { "POST / HTTP/1.1\r\nHost: e\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
          "POST / HTTP/1.1\r\nHost: e\r\nContent-Length: 1\r\n\r\n" },
        { "POST / HTTP/1.1\r\nHost: e\r\nExpect: 100-continue, x\r\n\r\n",
          "POST / HTTP/1.1\r\nHost: e\r\nExpect: 100-continue, x\r\n\r\n" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.handedOn, request_head::handedOn(c.head)) << c.head;
    // What the library makes of a value handed on is the value as sent.
    for (const std::string value : { "a%0d%0ab", "%61%62", "%u00e9", "%", "%%", "%2", "50%25", "%zz" })
    {
        // For example, %61%62 goes out as %2561%2562, which decodes to %61%62 again and not to ab.
        // Broken escapes such as "%2" and "%zz" have to survive as well.
        const std::string handed = request_head::handedOn("GET / HTTP/1.1\r\nX: " + value + "\r\n\r\n");
        const std::string line = handed.substr(handed.find("X: ") + 3);
        EXPECT_EQ(value, httplib::detail::decode_url(line.substr(0, line.find("\r\n")), false)) << value;
    }
}

TEST(RequestHead, HeaderLineIsAsLongAsItIsHandedOn)
{
    // Each "%" of a value is handed on as three bytes, and the line is measured so.
    const auto headWith = [](size_t percents, size_t plain) {
        return "GET / HTTP/1.1\r\nHost: e\r\nX: " + std::string(percents, '%') + std::string(plain, 'v') + "\r\n\r\n";
    };
    const size_t frame = std::string("X: \r\n").size();
    // Integer division gives the largest count that still fits. If the limit were 100, (100 - 5) /
    // 3 would be 31: 31 signs make 98 bytes and 32 make 101. As received, both lines are far
    // shorter, so counting raw bytes would let both through.
    const size_t most = (request_head::kLineLimit - frame) / 3;
    EXPECT_EQ(Outcome::complete, request_head::scan(headWith(most, 0)).outcome);
    EXPECT_EQ(Outcome::headerLineTooLong, request_head::scan(headWith(most + 1, 0)).outcome);
    // Other bytes count once, so a plain value may fill the line to exactly kLineLimit.
    EXPECT_EQ(Outcome::complete, request_head::scan(headWith(0, request_head::kLineLimit - frame)).outcome);
    // A "%" in a name is handed on as it is, and in the request line too.
    const std::string name = "GET /" + std::string(4000, '%') + " HTTP/1.1\r\nHost: e\r\n" + std::string(4000, '%')
                             + ": v\r\n\r\n";
    // Both lines are about 4000 bytes as sent. Counted threefold they would pass 12000, more than
    // the 9000 that ScanTable sees refused, so this outcome shows that only values are expanded.
    EXPECT_EQ(Outcome::complete, request_head::scan(name).outcome);
    // Still arriving: refused once what has come is already too long as handed on.
    EXPECT_EQ(Outcome::headerLineTooLong,
              request_head::scan("GET / HTTP/1.1\r\nX: " + std::string(most + 1, '%')).outcome);
}
} // namespace
