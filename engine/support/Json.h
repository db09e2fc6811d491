#pragma once

// JSON text as the engine writes it: keys sorted (nlohmann's default object is
// ordered), non-ASCII written as UTF-8, and invalid UTF-8 from outside replaced
// instead of throwing.

#include <nlohmann/json.hpp>

#include <string>

namespace qvjson
{
inline std::string compact(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string indented(const nlohmann::json& value)
{
    return value.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace qvjson
