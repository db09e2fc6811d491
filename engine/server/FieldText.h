#pragma once

// The small text rules of HTTP header fields that the request checks share: optional
// whitespace around a value and names compared without regard to ASCII letter case.

#include <cctype>
#include <cstddef>
#include <string_view>

namespace field_text
{
/** text without the spaces and tabs (OWS) at either end. */
inline std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

/** Whether a and b are the same text but for ASCII letter case. */
inline bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
} // namespace field_text
