// The DNS-SD TXT record and the UDP responder's answer, byte for byte.

#include "discovery/Discovery.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// The asserted record sizes rely on the 36 characters of desktopId and the 10 of the default name.
DesktopIdentity studio(const std::string& name = "studio-mac")
{
    DesktopIdentity identity;
    identity.desktopId = "0b7c5a52-6f1e-4c3a-9d2e-3f4a5b6c7d8e";
    identity.desktopName = name;
    identity.pairingToken = "00112233445566778899aabbccddeeff";
    identity.createdAt = "2025-01-31T09:05:07Z";
    return identity;
}

// One TXT string: a length byte, then the text. The text may hold at most 255 bytes, since a
// length of 256 would wrap to 0 in the one byte.
std::string entry(const std::string& text)
{
    return std::string(1, static_cast<char>(text.size())) + text;
}

// The reply up to the value of requestId. The test compares the whole text, so the alphabetical
// key order and the absence of spaces count too.
const std::string kReplyHead = R"({"app":"Quorvin","approvalRequired":true,)"
                               R"("desktopId":"0b7c5a52-6f1e-4c3a-9d2e-3f4a5b6c7d8e","desktopName":"studio-mac",)"
                               R"("port":8080,"protocolVersion":2,"requestId":)";
} // namespace

TEST(DiscoveryTxtRecord, EntriesInOrderWithTheirLengthBytes)
{
    const std::string record = discovery::txtRecord(studio(), 8080);
    EXPECT_EQ(entry("pv=2") + entry("id=0b7c5a52-6f1e-4c3a-9d2e-3f4a5b6c7d8e") + entry("name=studio-mac")
                  + entry("port=8080") + entry("approval=1"),
              record);
    // Without the name itself the record takes 72 bytes: 5 for pv, 40 for id, 6 for the length
    // byte and "name=", 10 for port and 11 for approval.
    EXPECT_EQ(72u + 10u, record.size());
    EXPECT_EQ('\x04', record[0]);
    // The first entry fills bytes 0 to 4, so byte 5 is the length of the id entry: 3 + 36 = 39, or
    // 0x27.
    EXPECT_EQ('\x27', record[5]);
}

TEST(DiscoveryTxtRecord, NameEntryUpTo255BytesKeptLongerLeftOut)
{
    // "name=" plus 250 bytes is exactly 255 and fits; one more byte and only that entry goes.
    const std::string fits(250, 'n');
    const std::string record = discovery::txtRecord(studio(fits), 8080);
    EXPECT_EQ(72u + 250u, record.size());
    EXPECT_NE(std::string::npos, record.find(entry("name=" + fits)));

    const std::string tooLong(251, 'n');
    EXPECT_EQ(entry("pv=2") + entry("id=0b7c5a52-6f1e-4c3a-9d2e-3f4a5b6c7d8e") + entry("port=8080")
                  + entry("approval=1"),
              discovery::txtRecord(studio(tooLong), 8080));
}

TEST(DiscoveryService, NameAndType)
{
    EXPECT_EQ("Quorvin - studio-mac", discovery::serviceName(studio()));
    EXPECT_STREQ("_quorvin._tcp", discovery::kServiceType);
}

TEST(DiscoveryReply, AnswersOnlyTheDiscoverRequest)
{
    struct Case
    {
        const char* datagram;
        const char* requestId; // expected requestId text, or null for no reply
    };
    // Values must match in case and JSON type, while key order and unknown keys do not matter.
    // 18446744073709551618 is 2^64 + 2, which would pass for 2 if cut to 64 bits. A missing
    // requestId is answered with an empty one, but a number or null there gets no reply.
    const Case cases[] = {
        { R"({"app":"Quorvin","type":"discover","protocolVersion":2,"requestId":"r-17"})", "\"r-17\"" },
        { R"({"app":"Quorvin","type":"discover","protocolVersion":2})", "\"\"" },
        { R"( {"protocolVersion":2,"type":"discover","app":"Quorvin","extra":[1,{}]} )", "\"\"" },
        { R"({"app":"Quorvin","type":"discover","protocolVersion":2,"requestId":"\u00e9\"x"})", "\"\u00e9\\\"x\"" },
        { R"({"app":"Quorvin","type":"discover","protocolVersion":1})", nullptr },
        { R"({"app":"Quorvin","type":"discover","protocolVersion":"2"})", nullptr },
        { R"({"app":"Quorvin","type":"discover","protocolVersion":2.0})", nullptr },
        { R"({"app":"Quorvin","type":"discover","protocolVersion":-2})", nullptr },
        { R"({"app":"Quorvin","type":"discover","protocolVersion":18446744073709551618})", nullptr },
        { R"({"app":"Quorvin","type":"discover"})", nullptr },
        { R"({"app":"Quorvin","type":"Discover","protocolVersion":2})", nullptr },
        { R"({"app":"quorvin","type":"discover","protocolVersion":2})", nullptr },
        { R"({"app":["Quorvin"],"type":"discover","protocolVersion":2})", nullptr },
        { R"({"type":"discover","protocolVersion":2})", nullptr },
        { R"({"app":"Quorvin","type":"discover","protocolVersion":2,"requestId":7})", nullptr },
        { R"({"app":"Quorvin","type":"discover","protocolVersion":2,"requestId":null})", nullptr },
        { R"([{"app":"Quorvin","type":"discover","protocolVersion":2}])", nullptr },
        { R"({"app":"Quorvin","type":"discover","protocolVersion":2)", nullptr },
        { "discover", nullptr },
        { "", nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.datagram);
        const auto reply = discovery::replyTo(c.datagram, studio(), 8080);
        if (c.requestId == nullptr)
        {
            EXPECT_FALSE(reply.has_value());
            continue;
        }
        ASSERT_TRUE(reply.has_value());
        // The expected id is JSON text with its quotes: an escaped letter comes back as the
        // character itself, a quote stays escaped.
        EXPECT_EQ(kReplyHead + c.requestId + R"(,"type":"discovery_response"})", *reply);
        // The identity passed in holds the pairing token, which must not leak into the reply.
        EXPECT_EQ(std::string::npos, reply->find("00112233445566778899aabbccddeeff"));
    }
}

TEST(DiscoveryReply, InvalidUtf8IsNoRequest)
{
    // A plain literal, because a raw string would keep \xff as four characters. The byte 0xFF
    // never occurs in UTF-8.
    const std::string datagram = "{\"app\":\"Quorvin\",\"type\":\"discover\",\"protocolVersion\":2,\"requestId\":\"\xff\"}";
    EXPECT_FALSE(discovery::replyTo(datagram, studio(), 8080).has_value());
}
