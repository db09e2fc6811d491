/*
 * Measures reply text for nesting before parsing it; both faults come out as one discarded value.
 */
#include "enginelink/EngineReply.h"

#include "JsonDepth.h"

#include <stdexcept>

namespace EngineReply
{
nlohmann::json parse(std::string_view text)
{
    if (qvjson::nestsDeeperThan(text, maximumNesting))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    // The false makes a syntax error yield a discarded value instead of an exception.
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

nlohmann::json parseOrThrow(std::string_view text)
{
    auto value = parse(text);
    if (value.is_discarded())
        throw std::runtime_error("the reply is not JSON of a sane depth");
    return value;
}
} // namespace EngineReply
