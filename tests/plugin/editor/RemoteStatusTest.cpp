// Reading the Remote Session status document: the accessors' fallbacks for missing, null
// and mistyped values, and the texts the page derives from a document.

#include "editor/requests/RemoteStatus.h"

#include <gtest/gtest.h>

#include <limits>

using namespace RemoteStatus;
using Json = nlohmann::json;

namespace
{
// Parsing from text keeps JSON's own number types, so 42, -7 and 2.9 reach the accessors as an
// unsigned, a signed and a floating-point value, as they would from a real reply. Malformed text
// throws.
Json parse(const char* text)
{
    return Json::parse(text);
}
} // namespace

// The accessors must never throw on a reply of the wrong shape: a document that is an array, a
// string or null behaves like an object without the key.
TEST(RemoteStatusReader, TextAndChildFallBackOnAnythingButTheirType)
{
    struct Case
    {
        const char* document;
        std::string text;  // text(doc, "k", "fb")
        bool objectChild;  // child(doc, "k", object) is the stored object
    };
    // An empty string is still a string and is returned as it is; the fallback is for a missing or
    // mistyped value, not for an empty one.
    const Case cases[] = {
        { R"({"k":"v"})", "v", false },
        { R"({"k":""})", "", false },
        { R"({"k":null})", "fb", false },
        { R"({"k":3})", "fb", false },
        { R"({"k":{"a":1}})", "fb", true },
        { R"({"other":"v"})", "fb", false },
        { R"(["k","v"])", "fb", false },
        { R"("k")", "fb", false },
        { "null", "fb", false },
    };
    for (const auto& c : cases)
    {
        const auto doc = parse(c.document);
        EXPECT_EQ(text(doc, "k", "fb"), c.text) << c.document;
        // child() takes the wanted type as an argument and returns an empty value of that type
        // when the stored one differs, so callers can go on reading the result without a check.
        const auto object = child(doc, "k", Json::value_t::object);
        EXPECT_EQ(object, c.objectChild ? parse(R"({"a":1})") : Json::object()) << c.document;
        EXPECT_EQ(child(doc, "k", Json::value_t::array), Json::array()) << c.document;
    }
    // The array counterpart: a stored array comes back whole when an array is asked for and as an
    // empty object when an object is.
    EXPECT_EQ(child(parse(R"({"k":[1,2]})"), "k", Json::value_t::array), parse("[1,2]"));
    EXPECT_EQ(child(parse(R"({"k":[1,2]})"), "k", Json::value_t::object), Json::object());
}

// Reads the same value as three integer types, because each has its own limits.
TEST(RemoteStatusReader, FieldsConvertNumbersAndFallBackOnTheRest)
{
    struct Case
    {
        const char* document;
        int asInt;
        long long asLong;
        unsigned long long asUnsigned;
    };
    constexpr auto ullMax = std::numeric_limits<unsigned long long>::max();
    constexpr auto llMax = std::numeric_limits<long long>::max();
    // Fractions are cut towards zero, so -2.9 becomes -2. Values outside the target type stop at
    // its nearest limit: -7 as unsigned is 0, and 1e300 is the maximum of each type. Booleans
    // convert for int only; the wider types give the fallback 7. Strings are not parsed, so "12"
    // gives 7 too. The last row is a millisecond time, which fits long long but not int.
    const Case cases[] = {
        { R"({"k":42})", 42, 42, 42 },
        { R"({"k":-7})", -7, -7, 0 },
        { R"({"k":2.9})", 2, 2, 2 },
        { R"({"k":-2.9})", -2, -2, 0 },
        { R"({"k":true})", 1, 7, 7 },
        { R"({"k":false})", 0, 7, 7 },
        { R"({"k":"12"})", 7, 7, 7 },
        { R"({"k":null})", 7, 7, 7 },
        { R"({"k":[1]})", 7, 7, 7 },
        { R"({"j":1})", 7, 7, 7 },
        { "[1]", 7, 7, 7 },
        { R"({"k":18446744073709551615})", std::numeric_limits<int>::max(), llMax, ullMax },
        { R"({"k":1e300})", std::numeric_limits<int>::max(), llMax, ullMax },
        { R"({"k":-1e300})", std::numeric_limits<int>::min(), std::numeric_limits<long long>::min(), 0 },
        { R"({"k":1765000000123})", std::numeric_limits<int>::max(), 1765000000123LL, 1765000000123ULL },
    };
    for (const auto& c : cases)
    {
        const auto doc = parse(c.document);
        EXPECT_EQ(field<int>(doc, "k", 7), c.asInt) << c.document;
        EXPECT_EQ(field<long long>(doc, "k", 7), c.asLong) << c.document;
        EXPECT_EQ(field<unsigned long long>(doc, "k", 7), c.asUnsigned) << c.document;
    }
}

// Only the first character is raised. The rest, including underscores and later words, stays as it
// is, and an empty string is returned without touching a first character.
TEST(RemoteStatusReader, TitleCase)
{
    EXPECT_EQ(titleCase("connected"), "Connected");
    EXPECT_EQ(titleCase("Idle"), "Idle");
    EXPECT_EQ(titleCase("x"), "X");
    EXPECT_EQ(titleCase(""), "");
    EXPECT_EQ(titleCase("some_new state"), "Some_new state");
}

// The remaining time is expiry minus now, never below zero, cut to whole seconds and written as
// minutes and two-digit seconds. So 545000 ms is 545 s, or 9:05, and 65999 ms is still 1:05.
// Without a code the expiry is not looked at.
TEST(RemoteStatusReader, ExpiryCaption)
{
    const long long now = 1765000000000LL;
    struct Case
    {
        const char* code;
        long long expiresAtMs;
        const char* caption;
    };
    const Case cases[] = {
        { "123456", now + 545000, "Expires in 9:05" },
        { "123456", now + 65000, "Expires in 1:05" },
        { "123456", now + 65999, "Expires in 1:05" },
        { "123456", now + 600000, "Expires in 10:00" },
        { "123456", now + 999, "Expires in 0:00" },
        { "123456", now - 5000, "Expires in 0:00" },
        { "123456", 0, "Expires in 0:00" },
        { "", now + 60000, "No active code" },
    };
    for (const auto& c : cases)
    {
        const Json doc = { { "code", c.code }, { "expiresAtMs", c.expiresAtMs } };
        EXPECT_EQ(expiryCaption(doc, now), c.caption) << c.code << " " << c.expiresAtMs - now;
    }
    // A missing code counts like an empty one, and a missing expiry like one already past.
    EXPECT_EQ(expiryCaption(parse(R"({"expiresAtMs":1})"), now), "No active code");
    EXPECT_EQ(expiryCaption(parse(R"({"code":"123456"})"), now), "Expires in 0:00");
    // Subtracting -1000 from the largest long long would overflow, so the difference has to stop
    // at that maximum: 9223372036854775 whole seconds, which is 153722867280912 minutes and 55
    // seconds.
    EXPECT_EQ(expiryCaption(parse(R"({"code":"123456","expiresAtMs":9223372036854775807})"), -1000),
              "Expires in 153722867280912:55");
}

// Seven entries go in and four come out, in their original order.
TEST(RemoteStatusReader, RequestItems)
{
    const long long now = 1765000000000LL;
    // An entry needs a non-empty requestId, since a decision could not name it otherwise; those
    // without one and the one that is not an object are dropped. An expired request stays listed
    // at 0 s. The name comes from "name", else "singerName", else "Singer", and a mistyped name or
    // expiry falls back like a missing one.
    const auto doc = Json { { "requests",
                              Json::array({
                                  { { "requestId", "a1" }, { "name", "Ana" }, { "expiresAtMs", now + 95500 } },
                                  { { "name", "no id" }, { "expiresAtMs", now + 1000 } },
                                  { { "requestId", "" }, { "name", "empty id" } },
                                  { { "requestId", "b2" }, { "expiresAtMs", now - 1000 } },
                                  { { "requestId", "c3" }, { "singerName", "Cy" }, { "expiresAtMs", now + 3000 } },
                                  { { "requestId", "d4" }, { "name", 5 }, { "expiresAtMs", "soon" } },
                                  "not an object",
                              }) } };
    const auto items = requestItems(doc, now);
    // Stops the test on a wrong count, because the loop below indexes the four expected pairs by
    // the size of the result.
    ASSERT_EQ(items.size(), 4u);
    const std::pair<const char*, const char*> want[] = {
        { "a1", "Ana - 95s left" }, { "b2", "Singer - 0s left" }, { "c3", "Cy - 3s left" }, { "d4", "Singer - 0s left" }
    };
    for (size_t i = 0; i < items.size(); ++i)
    {
        EXPECT_EQ(items[i].requestId, want[i].first);
        EXPECT_EQ(items[i].label, want[i].second);
    }
    // A single object in place of the array is not taken as one request; it gives an empty list,
    // as a missing member does.
    EXPECT_TRUE(requestItems(parse(R"({"requests":{"requestId":"x"}})"), now).empty());
    EXPECT_TRUE(requestItems(parse(R"({"state":"approval"})"), now).empty());
}

TEST(RemoteStatusReader, DescriptionsByState)
{
    EXPECT_EQ(description("starting"), "Preparing your direct connection and registering a code...");
    EXPECT_EQ(description("waiting"), "Your singer enters this six-digit code in Android Remote Session.");
    EXPECT_EQ(description("approval"), "Select your singer and approve their request. A code alone never grants access.");
    EXPECT_EQ(description("connecting"), "Accepted. Establishing the encrypted peer connection...");
    EXPECT_EQ(description("connected"), "Received recordings appear in Takes. Use Live Mic to hear vocals.");
    // States without a text of their own, unknown and empty ones included, share the invitation to
    // generate a code.
    for (const char* other : { "idle", "unavailable", "stopping", "new-state", "" })
        EXPECT_EQ(description(other), "Generate a code and share it privately with your singer.") << other;
}

TEST(RemoteStatusReader, LinkRowsWhileConnected)
{
    using Tone = LinkRow::Tone;
    // The rows come in a fixed order, which the checks by index below depend on. The whole number
    // 2 for the packet loss is still written with one decimal.
    const auto rows = linkRows(parse(R"({"state":"connected","music":{"state":"streaming"},
        "cueFeedback":{"bufferMs":180,"underruns":3,"packetLossPercent":2}})"));
    ASSERT_EQ(rows.size(), 5u);
    const std::tuple<const char*, const char*, Tone> want[] = {
        { "Route", "Direct P2P", Tone::Indigo }, { "Music", "Streaming", Tone::Plain },  { "Singer buffer", "180 ms", Tone::Plain },
        { "Underruns", "3", Tone::Plain },      { "Packet loss", "2.0%", Tone::Plain },
    };
    for (size_t i = 0; i < rows.size(); ++i)
    {
        EXPECT_EQ(rows[i].label, std::get<0>(want[i]));
        EXPECT_EQ(rows[i].value, std::get<1>(want[i]));
        EXPECT_EQ(rows[i].tone, std::get<2>(want[i]));
    }

    // The engine publishes null before the singer's first report; an empty object is the same.
    for (const char* feedback : { "null", "{}", "[]", "\"none\"" })
    {
        // The temporary string lives until parse() returns, so handing over its c_str() is sound.
        // There is no "music" member in this document, which is why the second row reads "Off".
        const auto doc = parse((std::string(R"({"state":"connected","cueFeedback":)") + feedback + "}").c_str());
        const auto r = linkRows(doc);
        EXPECT_EQ(r[1].value, "Off") << feedback;
        EXPECT_EQ(r[2].value, "0 ms") << feedback;
        EXPECT_EQ(r[3].value, "0") << feedback;
        EXPECT_EQ(r[4].value, "-") << feedback;
    }
}

// The document carries feedback and a streaming state on purpose: the rows must ignore them unless
// connected. "Connected" with a capital is not the connected state, so the comparison is
// case-sensitive.
TEST(RemoteStatusReader, LinkRowsAreDashesUnlessConnected)
{
    for (const char* state : { "idle", "waiting", "connecting", "unavailable", "Connected" })
    {
        const Json doc = { { "state", state }, { "cueFeedback", { { "bufferMs", 99 } } }, { "music", { { "state", "streaming" } } } };
        for (const auto& row : linkRows(doc))
        {
            EXPECT_EQ(row.value, "-") << state << " " << row.label;
            EXPECT_EQ(row.tone, LinkRow::Tone::Absent) << state;
        }
    }
}

// Zero is a real measurement and shows as "0.0%". The dash stands for no usable value: negative,
// missing, null, or anything that is not a number, a boolean included.
TEST(RemoteStatusReader, PacketLoss)
{
    const std::pair<const char*, const char*> cases[] = {
        { R"({"packetLossPercent":2})", "2.0%" },     { R"({"packetLossPercent":0})", "0.0%" },
        { R"({"packetLossPercent":12.345})", "12.3%" }, { R"({"packetLossPercent":-1})", "-" },
        { R"({"packetLossPercent":"3"})", "-" },       { R"({"packetLossPercent":null})", "-" },
        { R"({})", "-" },                               { R"({"packetLossPercent":true})", "-" },
    };
    for (const auto& [doc, want] : cases)
        EXPECT_EQ(packetLossText(parse(doc)), want) << doc;
}

// The result is received times 100 over the total, cut to a whole number, so 999 of 1000 is 99. It
// is empty when the total is zero, missing or not a number, which also avoids a division by zero.
TEST(RemoteStatusReader, ReceivingPercent)
{
    struct Case
    {
        const char* document;
        std::optional<long long> percent;
    };
    // More received than announced is not capped, so 2000 of 1000 gives 200. In the last row both
    // values are the largest 64-bit number, where multiplying by 100 in 64 bits would overflow;
    // the answer must still be 100.
    const Case cases[] = {
        { R"({"takeBytes":1000,"receivingBytes":250})", 25 },
        { R"({"takeBytes":1000,"receivingBytes":999})", 99 },
        { R"({"takeBytes":1000,"receivingBytes":2000})", 200 },
        { R"({"takeBytes":3})", 0 },
        { R"({"takeBytes":0,"receivingBytes":500})", std::nullopt },
        { R"({"receivingBytes":500})", std::nullopt },
        { R"({"takeBytes":"1000","receivingBytes":500})", std::nullopt },
        { R"({"takeBytes":18446744073709551615,"receivingBytes":18446744073709551615})", 100 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(receivingPercent(parse(c.document)), c.percent) << c.document;
}
