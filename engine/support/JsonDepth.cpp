/*
 * Measures nesting in one pass without recursion, tracking only the open brackets and the string
 * state.
 */
#include "support/JsonDepth.h"

#include <algorithm>

namespace qvjson
{
size_t textNestingDepth(std::string_view text, size_t limit)
{
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c)
        {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                // With a limit of 2, "[[[" returns 3 at the third bracket and the rest is not
                // read.
                deepest = std::max(deepest, ++depth);
                if (deepest > limit)
                    return deepest;
                break;
            case ']':
            case '}':
                // An unmatched closer must not wrap the unsigned depth below zero.
                if (depth > 0)
                    --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}
} // namespace qvjson
