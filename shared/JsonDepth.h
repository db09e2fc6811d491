#pragma once

// How deeply a JSON text nests, read off the text itself. Copying, comparing, walking or
// writing a parsed value recurses once per level, so text from outside is measured before it
// becomes a value: a document of tens of thousands of nested arrays fits in a few kilobytes
// and would take a thread's whole stack. The engine measures what peers send it, the plug-in
// what answers it on the engine's port and the sidecars it finds.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace qvjson
{
/** The deepest nesting of arrays and objects in `text` (1 for "[]", 0 for a bare number),
    counting no bracket inside a string; counting stops at `limit` + 1. Text that is not
    JSON is measured all the same and left for the parser to refuse. */
inline size_t textNestingDepth(std::string_view text, size_t limit)
{
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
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
                deepest = std::max(deepest, ++depth);
                if (deepest > limit)
                    return deepest;
                break;
            case ']':
            case '}':
                if (depth > 0)
                    --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

/** Whether `text` nests arrays and objects more than `limit` levels deep. */
inline bool nestsDeeperThan(std::string_view text, size_t limit)
{
    return textNestingDepth(text, limit) > limit;
}
} // namespace qvjson
