// The nesting of a JSON text, read off the text: brackets inside strings (escaped quotes
// and backslashes included) do not count, and counting stops past the limit.

#include "JsonDepth.h"

#include <gtest/gtest.h>

#include <string>

TEST(JsonDepth, NestingReadOffTheText)
{
    struct Case
    {
        std::string text;
        size_t depth;
    };
    const Case cases[] = {
        { "42", 0 },
        { "[]", 1 },
        { R"({"a":[1,{"b":[]}]})", 4 },
        { R"(["[[[[", "{{{{"])", 1 },
        { R"(["\"[[[[", "\\", [[]]])", 3 },
        { R"(["\\\"[[[["])", 1 },
        { "]]]][[", 2 },
        { "[[[[[[[[", 8 },
        { std::string(10000, '[') + std::string(10000, ']'), 33 },  // stops at limit + 1
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvjson::textNestingDepth(c.text, 32), c.depth) << c.text.substr(0, 40);

    EXPECT_FALSE(qvjson::nestsDeeperThan(std::string(32, '{') + std::string(32, '}'), 32));
    EXPECT_TRUE(qvjson::nestsDeeperThan(std::string(33, '{') + std::string(33, '}'), 32));
}
