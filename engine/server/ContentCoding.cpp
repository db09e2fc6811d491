#include "server/ContentCoding.h"

#include <string_view>

namespace content_coding
{
namespace
{
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool isIdentity(std::string_view coding)
{
    static constexpr std::string_view identity = "identity";
    if (coding.size() != identity.size())
        return false;
    for (size_t i = 0; i < coding.size(); ++i)
    {
        const char c = coding[i] >= 'A' && coding[i] <= 'Z' ? static_cast<char>(coding[i] - 'A' + 'a') : coding[i];
        if (c != identity[i])
            return false;
    }
    return true;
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
            if (!isIdentity(trimmed(rest.substr(0, comma))))
                return false;
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return true;
}
} // namespace content_coding
