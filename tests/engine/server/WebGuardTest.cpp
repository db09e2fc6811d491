// Which Host values name the engine, and which requests a browser marks as a web page's.

#include "server/WebGuard.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using web_guard::EngineNames;
using web_guard::Verdict;

const EngineNames kNames { "studio", "studio-2.local" };

TEST(WebGuard, HostTable)
{
    struct Case
    {
        const char* host;
        // Nothing left over is skipped: a second port, a letter in the port, a six-digit port, a
        // trailing blank or a missing bracket makes the whole value false. The port may be empty
        // after its colon, but the host before it may not.
        bool names;
    } cases[] = {
        // Addresses, with and without a port.
        { "127.0.0.1", true },
        { "127.0.0.1:8080", true },
        { "192.168.77.1:8080", true },
        { "10.0.0.7", true },
        { "[::1]", true },
        { "[::1]:8080", true },
        { "[fe80::1]:8080", true },
        { "127.0.0.1:", true }, // an empty port is allowed by the URI grammar
        // Names the engine answers to, letter case ignored.
        { "localhost", true },
        { "localhost:8080", true },
        { "LocalHost:8080", true },
        { "studio", true },
        { "STUDIO:8080", true },
        { "studio-2.local", true },
        { "Studio-2.Local:8080", true },
        // Everything else.
        { "", false },
        { ":8080", false },
        { "attacker.example", false },
        { "attacker.example:8080", false },
        { "studio.local", false },                // not the name DNS-SD advertises
        { "studio-2.local.attacker.example", false }, // ends like nothing, starts like ours
        { "evil-studio-2.local", false },         // ends like ours
        { "studio.attacker.example", false },
        { "localhost.attacker.example", false },
        { "127.0.0.1.attacker.example", false },
        { "127.1", false },                       // no shortened forms
        { "0x7f.0.0.1", false },
        { "127.0.0.1:8080:8080", false },
        { "127.0.0.1:80a", false },
        { "127.0.0.1:123456", false },
        { "127.0.0.1 ", false },
        { "::1", false },                         // IPv6 only in brackets
        { "[::1", false },
        { "[::1]x", false },
        { "[127.0.0.1]", false },
        { "[localhost]", false },
        { "[fe80::1%25qv0]", false },
        { "localhost\t", false },
        { "user@localhost", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.names, web_guard::hostNamesEngine(c.host, kNames)) << '"' << c.host << '"';
}

TEST(WebGuard, NamesThatAreNotKnownMatchNothing)
{
    // Default names stand for an engine whose own names are not known. An empty or port-only Host
    // must not count as equal to an unset name. localhost needs no names, whereas studio matches
    // only through them.
    const EngineNames none;
    EXPECT_FALSE(web_guard::hostNamesEngine("", none));
    EXPECT_FALSE(web_guard::hostNamesEngine(":8080", none));
    EXPECT_TRUE(web_guard::hostNamesEngine("localhost", none));
    EXPECT_FALSE(web_guard::hostNamesEngine("studio", none));
}

// The Host is decided first: a rebound name with an Origin is foreignHost, not webPage. After that
// an Origin gives webPage, and so does a Sec-Fetch-Site value other than exactly "none", even
// same-origin or "None".
TEST(WebGuard, VerdictTable)
{
    using Marks = web_guard::RequestMarks;
    struct Case
    {
        const char* name;
        // In order: the Host value, whether an Origin header was present, and the Sec-Fetch-Site
        // value. Origin is just a flag, so its text cannot change the verdict. A missing
        // Sec-Fetch-Site is allowed, as the plug-in and phones do not send it, but an empty one is
        // not.
        Marks marks;
        Verdict verdict;
    } cases[] = {
        { "the plug-in", { "127.0.0.1:8080", false, std::nullopt }, Verdict::allowed },
        { "a phone", { "192.168.77.1:8080", false, std::nullopt }, Verdict::allowed },
        { "the user's own navigation", { "localhost:8080", false, "none" }, Verdict::allowed },
        { "no Host", { std::nullopt, false, std::nullopt }, Verdict::foreignHost },
        { "empty Host", { "", false, std::nullopt }, Verdict::foreignHost },
        { "rebound name", { "attacker.example:8080", false, std::nullopt }, Verdict::foreignHost },
        { "rebound name with Origin", { "attacker.example:8080", true, "same-origin" }, Verdict::foreignHost },
        { "Origin", { "127.0.0.1:8080", true, std::nullopt }, Verdict::webPage },
        { "Origin null", { "127.0.0.1:8080", true, std::nullopt }, Verdict::webPage },
        { "Origin with none", { "127.0.0.1:8080", true, "none" }, Verdict::webPage },
        { "cross-site", { "127.0.0.1:8080", false, "cross-site" }, Verdict::webPage },
        { "same-site", { "127.0.0.1:8080", false, "same-site" }, Verdict::webPage },
        { "same-origin", { "127.0.0.1:8080", false, "same-origin" }, Verdict::webPage },
        { "empty Sec-Fetch-Site", { "127.0.0.1:8080", false, "" }, Verdict::webPage },
        { "None in other letters", { "127.0.0.1:8080", false, "None" }, Verdict::webPage },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.verdict, web_guard::judge(c.marks, kNames)) << c.name;
}
} // namespace
