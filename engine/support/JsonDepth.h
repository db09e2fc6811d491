#pragma once

// How deeply a JSON text nests, read off the text itself. Copying, comparing, walking or
// writing a parsed value recurses once per level, so text from outside is measured before it
// becomes a value: a document of tens of thousands of nested arrays fits in a few kilobytes
// and would take a worker's whole stack.

#include <cstddef>
#include <string_view>

namespace qvjson
{
/** The deepest nesting of arrays and objects in `text` (1 for "[]", 0 for a bare number),
    counting no bracket inside a string; counting stops at `limit` + 1. Text that is not
    JSON is measured all the same and left for the parser to refuse. */
size_t textNestingDepth(std::string_view text, size_t limit);

/** Whether `text` nests arrays and objects more than `limit` levels deep. */
inline bool nestsDeeperThan(std::string_view text, size_t limit)
{
    return textNestingDepth(text, limit) > limit;
}
} // namespace qvjson
