#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

/** The JSON of a reply that came from port 8080, read by the plug-in and its editor.

    Whatever answers there is outside input: its text is measured for depth before it is
    parsed, so no reply becomes a value that copying, comparing or writing would recurse
    through deeper than maximumNesting levels. Engine replies nest a few levels; a deeper
    text is no reply of the engine's and is treated as one that is not JSON. */
namespace EngineReply
{
inline constexpr std::size_t maximumNesting = 128;

/** The reply's value, or a discarded value (is_discarded()) when the text nests deeper
    than maximumNesting or is not JSON. Never throws. */
nlohmann::json parse(std::string_view text);

/** As parse, for readers that handle every fault of a reply in one catch: throws
    std::runtime_error where parse gives a discarded value. */
nlohmann::json parseOrThrow(std::string_view text);
} // namespace EngineReply
