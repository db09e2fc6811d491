// Request heads as they arrive: where they end, when they are too long, and which framings are
// refused before the library sees them.

#include "server/RequestHead.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using request_head::Outcome;

TEST(RequestHead, ScanTable)
{
    const std::string line8k(request_head::kLineLimit - 2, 'a'); // with CRLF exactly at the limit
    struct Case
    {
        const char* name;
        std::string received;
        Outcome outcome;
        size_t length;
    } cases[] = {
        { "empty", "", Outcome::incomplete, 0 },
        { "request line only", "GET / HTTP/1.1\r\n", Outcome::incomplete, 0 },
        { "complete", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::complete, 27 },
        { "complete with body after it", "GET / HTTP/1.1\r\n\r\nBODY", Outcome::complete, 18 },
        { "LF-only lines are not the end", "GET / HTTP/1.1\r\nA: b\n\n", Outcome::incomplete, 0 },
        { "CRLF after an LF-only line ends it", "GET / HTTP/1.1\r\nA: b\n\r\n", Outcome::complete, 23 },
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
    while (head.size() <= request_head::kHeadLimit)
        head += "X-Many: yes\r\n";
    EXPECT_EQ(Outcome::headTooLarge, request_head::scan(head).outcome);
    EXPECT_EQ(Outcome::headTooLarge, request_head::scan(head + "\r\n").outcome);

    std::string fits = "GET / HTTP/1.1\r\n";
    while (fits.size() + 13 + 2 <= request_head::kHeadLimit)
        fits += "X-Many: yes\r\n";
    EXPECT_EQ(Outcome::complete, request_head::scan(fits + "\r\n").outcome);
}

TEST(RequestHead, FramingTable)
{
    struct Case
    {
        const char* headers;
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
        { "no colon here\r\n", true },
        { "Content-Length: 5\n", true }, // an LF-only line is skipped by the library as well
        { "Transfer-Encoding: chunked\r\n", true },
    };
    for (const auto& c : cases)
    {
        const std::string head = std::string("POST /x HTTP/1.1\r\nHost: e\r\n") + c.headers + "\r\n";
        EXPECT_EQ(c.sound, request_head::hasSoundFraming(head)) << c.headers;
    }
}
} // namespace
