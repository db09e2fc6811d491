/*
 * Splits each Content-Encoding value at its commas and answers false at the first element that is
 * not "identity" once trimmed.
 */
#include "server/ContentCoding.h"

#include "server/FieldText.h"

#include <string_view>

namespace content_coding
{
namespace
{
bool isIdentity(std::string_view coding)
{
    return field_text::equalsIgnoringCase(coding, "identity");
}
} // namespace

bool leavesBodyAsSent(const std::vector<std::string>& values)
{
    for (const std::string& value : values)
    {
        std::string_view rest(value);
        for (;;)
        {
            const size_t comma = rest.find(',');
            if (!isIdentity(field_text::trimmed(rest.substr(0, comma))))
                return false;
            if (comma == std::string_view::npos)
                break;
            // After "identity," this leaves an empty rest, which the next turn judges as an
            // element and refuses.
            rest.remove_prefix(comma + 1);
        }
    }
    return true;
}
} // namespace content_coding
