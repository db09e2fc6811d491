/*
 * Turns an environment variable into a list of names and durations and answers lookups from it.
 * get() and describe() share the one list, built when either is first called, so later changes to
 * the variable have no effect.
 */
#include "support/TestTimings.h"

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace
{
constexpr long long kLongest = 3'600'000; // one hour

using Overrides = std::vector<std::pair<std::string, std::chrono::milliseconds>>;

/** Parses the hook's text; malformed entries are skipped. */
Overrides parse(std::string_view text)
{
    Overrides out;
    while (!text.empty())
    {
        const auto comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        // The entry is cut off before it is checked, so each `continue` below moves on to the next
        // one instead of looping on a bad one.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);

        const auto equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        bool plainName = true;
        for (const char c : entry.substr(0, equals))
            plainName = plainName && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        if (!plainName)
            continue;
        const std::string_view digits = entry.substr(equals + 1);
        // Seven digits are enough for 3600000 and keep the sum below from overflowing. Leading
        // zeros count, so "0000800" is 800 but "00000800" is skipped.
        if (digits.empty() || digits.size() > 7)
            continue;
        long long value = 0;
        bool numeric = true;
        for (const char c : digits)
        {
            if (c < '0' || c > '9')
            {
                numeric = false;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (!numeric || value < 1 || value > kLongest)
            continue;
        out.emplace_back(std::string(entry.substr(0, equals)), std::chrono::milliseconds(value));
    }
    return out;
}

const Overrides& overrides()
{
    // A local static is initialised once, even when several threads make the first call together.
    static const Overrides parsed = [] {
        const char* text = std::getenv("QUORVIN_TEST_TIMINGS");
        return text == nullptr ? Overrides() : parse(text);
    }();
    return parsed;
}
} // namespace

namespace testtimings
{
std::chrono::milliseconds get(const char* name, std::chrono::milliseconds builtIn)
{
    // The last entry of a name wins, as with repeated options.
    std::chrono::milliseconds value = builtIn;
    for (const auto& [key, ms] : overrides())
        if (key == name)
            value = ms;
    return value;
}

std::string describe()
{
    std::string out;
    // Repeated names are all listed: "a=5,a=7" prints both, although get() returns 7.
    for (const auto& [key, ms] : overrides())
    {
        if (!out.empty())
            out += ", ";
        out += key + "=" + std::to_string(ms.count());
    }
    return out;
}
} // namespace testtimings
