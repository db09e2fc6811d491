// Bytes from outside (engine replies, the Live Mic ring) that are not UTF-8: the request
// helper reads reply heads as bytes and refuses a body that is not UTF-8, the ring's
// route text is refused whole, and the validator itself. The same file runs in the
// AddressSanitizer build of the request helper, where an over-read in the string code
// fails the run.

#include "StandInHttpServer.h"

#include "support/OutsideText.h"
#include "editor/requests/EngineRequests.h"
#include "editor/requests/LiveMicRouteText.h"
#include "LiveMicIPC.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using qvtest::StandInHttpServer;

// Sends malformed and well-formed bytes down three paths and checks that a bad piece of text comes
// out empty, not repaired or shortened. The first path calls the validator and the converter
// directly, the second has a local server send raw HTTP replies to EngineRequests::exchange, and
// the third fills the route field of a LiveMicIPC header and reads it back as route and label.
// Each test walks its own table of cases, and expected text is built from bytes with an explicit
// length.
TEST(OutsideText, OnlyWellFormedUtf8)
{
    struct Case
    {
        // A std::string with its own length, so the case with a zero byte in the middle keeps all
        // 3 bytes.
        std::string bytes;
        bool valid;
    };
    // The c in "K\xc3\xbc\x63he" is written as \x63 because a hex escape takes in every hex digit
    // after it, and a plain c would join \xbc. The cases sit on both sides of the limits: f4 8f bf
    // bf is U+10FFFF, the last code point, and f4 90 80 80 would be U+110000.
    const Case cases[] = {
        { "", true },
        { "plain ascii", true },
        { "K\xc3\xbc\x63he", true },
        { "\xe2\x82\xac", true },
        { "\xef\xbf\xbf", true },
        { "\xf0\x9f\x8e\xa4", true },
        { "\xf4\x8f\xbf\xbf", true },
        { std::string("a\0b", 3), true },
        { "Xb\xc3", false },             // cut two-byte sequence
        { "\xe2\x82", false },           // cut three-byte sequence
        { "\xf0\x9f\x8e", false },       // cut four-byte sequence
        { "\x80", false },               // stray continuation byte
        { "\xc0\xaf", false },           // overlong
        { "\xc1\xbf", false },           // overlong
        { "\xe0\x80\xaf", false },       // overlong
        { "\xf0\x80\x80\xaf", false },   // overlong
        { "\xed\xa0\x80", false },       // surrogate
        { "\xf4\x90\x80\x80", false },   // above U+10FFFF
        { "\xf5\x80\x80\x80", false },
        { "\xf8\x88\x80\x80\x80", false },
        { "\xff", false },
        { "\xc3\x28", false },           // lead byte without its continuation
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(OutsideText::isValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << testing::PrintToString(c.bytes);
        // An empty result alone does not tell refused bytes from empty input, which is valid; only
        // isValidUtf8 separates the two.
        const auto text = OutsideText::fromUtf8(c.bytes);
        if (c.valid)
            EXPECT_EQ(text, juce::String::fromUTF8(c.bytes.data(), static_cast<int>(c.bytes.size())));
        else
            EXPECT_TRUE(text.isEmpty()) << testing::PrintToString(c.bytes);
    }
}

TEST(OutsideText, ReplyHeadsAreBytesAndBodiesMustBeUtf8)
{
    struct Case
    {
        const char* name;
        std::string reply;
        bool complete;
        int status;
        std::string body;
    };
    // 11 bytes long, which is the Content-Length used below and the chunk size b in hex.
    const std::string ok = "{\"ok\":true}";
    // A reply's length decides where its body ends: 11 leaves "tail" out, and 2 cuts K c3 bc after
    // c3, so that body is refused though the bytes sent were well formed. A length of "1\xc3" must
    // not be read as 1, which would leave a single byte.
    const Case cases[] = {
        { "cut sequence ends a header line", "HTTP/1.1 200 OK\r\nXb\xc3\r\nContent-Length: 11\r\n\r\n" + ok, true, 200, ok },
        { "cut sequence ends the head", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nXb\xc3\r\n\r\n" + ok, true, 200, ok },
        { "header of stray bytes", "HTTP/1.1 200 OK\r\n\xff\xfe\x80: \xc0\xaf\xed\xa0\x80\r\nContent-Length: 11\r\n\r\n" + ok, true, 200, ok },
        { "bytes in the reason", "HTTP/1.1 404 \xc3\r\nContent-Length: 11\r\n\r\n" + ok, true, 404, ok },
        { "header name in capitals", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 11\r\n\r\n" + ok + "tail", true, 200, ok },
        { "a length that is no number is ignored", "HTTP/1.1 200 OK\r\nContent-Length: 1\xc3\r\n\r\n" + ok, true, 200, ok },
        { "chunked with bytes around it", "HTTP/1.1 200 OK\r\nX\xe2\x82: \xf0\r\nTransfer-Encoding: \xc3 Chunked\r\n\r\nb\r\n" + ok + "\r\n0\r\n\r\n",
          true, 200, ok },
        { "body that is not UTF-8", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\":\"\xc3\"}", false, 0, "" },
        { "body cut inside a sequence", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nK\xc3\xbc", true, 200, "K\xc3\xbc" },
        { "body ending in a cut sequence", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nK\xc3\xbc", false, 0, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Port 0 lets the system choose a free port, which server.port() then reports. The handler
        // ignores the request and sends the case's bytes as they are; it holds c by reference, and
        // the server is gone before the loop moves on.
        StandInHttpServer server(0, [&c](int fd, const std::string&, StandInHttpServer&) { StandInHttpServer::sendAll(fd, c.reply); });
        const juce::URL url("http://127.0.0.1:" + juce::String(server.port()) + "/api/v1/status");
        const auto reply = EngineRequests::exchange("GET", url);
        // Stays true for a refused body, so the caller can tell that from an engine it could not
        // reach.
        EXPECT_TRUE(reply.connected);
        EXPECT_EQ(reply.complete, c.complete);
        // A refused body also takes the status with it: the head said 200, yet 0 is reported.
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, juce::String::fromUTF8(c.body.data(), static_cast<int>(c.body.size())));
    }
}

TEST(OutsideText, RingRouteOnlyWhenItIsUtf8)
{
    struct Case
    {
        std::string field;  // the ring's 32 bytes, zero-filled after these
        std::string route;
        // Null means that the label is the route text itself, as for a name without a label of its
        // own.
        const char* label;
    };
    // With 29 letters the two-byte sequence fills bytes 30 and 31, so it is kept whole and only
    // the b in byte 32 is dropped.
    const Case cases[] = {
        { "wifi_lan", "wifi_lan", "Wi-Fi" },
        { "K\xc3\xbc\x63he", "K\xc3\xbc\x63he", "K\xc3\xbc\x63he" },
        { "usb\xc3", "", "No route yet" },
        { "\xff\xff\xff\xff", "", "No route yet" },
        // 32 bytes without a terminator: the 31 taken end inside the two-byte sequence.
        { std::string(30, 'a') + "\xc3\xa9", "", "No route yet" },
        { std::string(29, 'a') + "\xc3\xa9" + "b", std::string(29, 'a') + "\xc3\xa9", nullptr },
        { std::string(32, '\xc3'), "", "No route yet" },
    };
    auto header = std::make_unique<LiveMicIPC::SharedData>();
    for (const auto& c : cases)
    {
        // Guards the memcpy below, which would otherwise write past the field.
        ASSERT_LE(c.field.size(), sizeof(header->activeRoute));
        // The header is reused, so old bytes must go: the 6 bytes of the second case would
        // otherwise be followed by the "an" left from "wifi_lan".
        std::memset(header->activeRoute, 0, sizeof(header->activeRoute));
        // Copies no terminator, so a 32 byte case leaves the field without one, and ringRoute has
        // to stop by itself.
        std::memcpy(header->activeRoute, c.field.data(), c.field.size());
        const auto route = LiveMicMonitorDisplay::ringRoute(*header);
        EXPECT_EQ(route, juce::String::fromUTF8(c.route.data(), static_cast<int>(c.route.size()))) << testing::PrintToString(c.field);
        // Takes the checked route, so refused bytes arrive here as empty text and get the same
        // label as no route.
        const auto label = LiveMicMonitorDisplay::routeLabel(route);
        EXPECT_EQ(label, c.label != nullptr ? juce::String::fromUTF8(c.label) : route);
    }
}
