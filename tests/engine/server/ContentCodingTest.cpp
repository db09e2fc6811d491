// Which Content-Encoding lines leave a request body as it was sent.

#include "server/ContentCoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Runs one table of header values through content_coding::leavesBodyAsSent and compares each
// answer. Only the word identity, in any letter case and with spaces or tabs around it, leaves the
// body as sent, and one other element on any line turns the answer to false.
TEST(ContentCoding, ValuesTable)
{
    struct Case
    {
        // One string per header line, so a comma list and repeated lines are separate cases; an
        // empty vector stands for no header.
        std::vector<std::string> values;
        bool asSent;
    } cases[] = {
        { {}, true },
        { { "identity" }, true },
        { { "Identity" }, true },
        { { "IDENTITY" }, true },
        { { " identity\t" }, true },
        { { "identity, identity" }, true },
        { { "identity", "identity" }, true },
        // Every coding the library would inflate, however it is spelt or listed.
        { { "gzip" }, false },
        { { "x-gzip" }, false },
        { { "deflate" }, false },
        { { "br" }, false },
        { { "BR" }, false },
        { { "identity, br" }, false },
        { { "br, identity" }, false },
        { { "identity", "gzip" }, false },
        { { "gzip", "identity" }, false },
        { { "compress" }, false },
        { { "zstd" }, false },
        // Lookalikes and empty elements.
        { { "identityx" }, false },
        { { "identit" }, false },
        { { "identity;q=1" }, false },
        { { "" }, false },
        { { " " }, false },
        { { "identity," }, false },
        { { ",identity" }, false },
        { { "identity\r" }, false },
    };
    for (const auto& c : cases)
    {
        // Brackets keep blanks and line boundaries visible in a failure message.
        std::string shown;
        for (const auto& v : c.values)
            shown += "[" + v + "]";
        EXPECT_EQ(c.asSent, content_coding::leavesBodyAsSent(c.values)) << shown;
    }
}
} // namespace
