/*
 * Reads a JSON status document key by key and turns it into the texts and numbers a page shows.
 * Lookups by key go through member(), which folds a non-object, a missing key and a null into one
 * null pointer; text(), child() and field() add the type check and the fallback. The caption,
 * list, row and percentage functions build on those readers and keep no state. They take the clock
 * reading as an argument, which a caller can get from wallClockMs().
 */
#include "editor/requests/RemoteStatus.h"

#include "support/OutsideText.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace RemoteStatus
{
namespace
{
const Json* member(const Json& doc, const char* key)
{
    if (! doc.is_object())
        return nullptr;
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null())
        return nullptr;
    return &*it;
}

template <typename T>
T limitedFromDouble(double value, T fallback)
{
    // NaN compares false with both limits below and would reach the cast, which is undefined for
    // it.
    if (std::isnan(value))
        return fallback;
    const double truncated = std::trunc(value);
    if (truncated <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // Limits are tested before the cast because converting an out-of-range double is undefined.
    // The largest long long becomes 2^63 as a double, so >= is needed: with > a value of exactly
    // 2^63 would slip through.
    if (truncated >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(truncated);
}

template <typename T>
T limitedFromSigned(long long value)
{
    // The one unsigned kind instantiated below holds every non-negative long long, so only
    // negatives need limiting: -5 gives 0.
    if constexpr (std::is_unsigned_v<T>)
        return value < 0 ? T(0) : static_cast<T>(value);
    else
    {
        if (value < static_cast<long long>(std::numeric_limits<T>::min()))
            return std::numeric_limits<T>::min();
        if (value > static_cast<long long>(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(value);
    }
}

template <typename T>
T limitedFromUnsigned(unsigned long long value)
{
    if (value > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}
} // namespace

std::string text(const Json& doc, const char* key, const std::string& fallback)
{
    const auto* value = member(doc, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

Json child(const Json& doc, const char* key, Json::value_t wanted)
{
    const auto* value = member(doc, key);
    if (value != nullptr && value->type() == wanted)
        return *value;
    return wanted == Json::value_t::array ? Json::array() : Json::object();
}

template <typename T>
T field(const Json& doc, const char* key, T fallback)
{
    const auto* value = member(doc, key);
    if (value == nullptr)
        return fallback;
    if constexpr (std::is_same_v<T, int>)
        if (value->is_boolean())
            return value->get<bool>() ? 1 : 0;
    // is_number_integer() is also true for unsigned values, so this test must come first: 2^64 - 1
    // read as long long would otherwise become -1 instead of the largest long long.
    if (value->is_number_unsigned())
        return limitedFromUnsigned<T>(value->get<unsigned long long>());
    if (value->is_number_integer())
        return limitedFromSigned<T>(value->get<long long>());
    if (value->is_number_float())
        return limitedFromDouble<T>(value->get<double>(), fallback);
    return fallback;
}

// The template's body is visible only in this source file, so other sources can link just these
// three kinds; a further T needs its own line here.
template int field<int>(const Json&, const char*, int);
template long long field<long long>(const Json&, const char*, long long);
template unsigned long long field<unsigned long long>(const Json&, const char*, unsigned long long);

juce::String titleCase(const juce::String& text)
{
    if (text.isEmpty())
        return text;
    return text.substring(0, 1).toUpperCase() + text.substring(1);
}

long long secondsLeft(long long atMs, long long nowMs)
{
    // Differences beyond the range of long long (absurd stamps) count as the range's ends.
    long long difference = 0;
    if (__builtin_sub_overflow(atMs, nowMs, &difference))
        difference = atMs > nowMs ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    // 61500 against 1000 gives 60500 / 1000 = 60; a stamp already past gives a negative quotient,
    // raised to 0.
    return std::max(difference / 1000, 0LL);
}

juce::String expiryCaption(const Json& status, long long nowMs)
{
    if (text(status, "code", {}).empty())
        return "No active code";
    // A missing expiresAtMs reads as 0, long past for a present-day clock, so the caption shows
    // 0:00. With 125 s left, 125 / 60 = 2 and 125 % 60 = 5, padded to 2:05.
    const auto left = secondsLeft(field<long long>(status, "expiresAtMs", 0), nowMs);
    return "Expires in " + juce::String(left / 60) + ":" + juce::String(left % 60).paddedLeft('0', 2);
}

std::vector<RequestItem> requestItems(const Json& status, long long nowMs)
{
    std::vector<RequestItem> items;
    // The copy child() returns lives until the loop ends; when "requests" is missing or no array
    // it is empty and the loop runs zero times.
    for (const auto& entry : child(status, "requests", Json::value_t::array))
    {
        auto id = text(entry, "requestId", {});
        if (id.empty())
            continue;
        // The signalling service names the singer "name"; earlier services said "singerName".
        const auto name = text(entry, "name", text(entry, "singerName", "Singer"));
        const auto left = secondsLeft(field<long long>(entry, "expiresAtMs", 0), nowMs);
        items.push_back({ std::move(id), OutsideText::fromUtf8(name) + " - " + juce::String(left) + "s left" });
    }
    return items;
}

juce::String description(const juce::String& state)
{
    if (state == "starting")
        return "Preparing your direct connection and registering a code...";
    if (state == "waiting")
        return "Your singer enters this six-digit code in Android Remote Session.";
    if (state == "approval")
        return "Select your singer and approve their request. A code alone never grants access.";
    if (state == "connecting")
        return "Accepted. Establishing the encrypted peer connection...";
    if (state == "connected")
        return "Received recordings appear in Takes. Use Live Mic to hear vocals.";
    return "Generate a code and share it privately with your singer.";
}

juce::String packetLossText(const Json& cueFeedback)
{
    const auto* value = member(cueFeedback, "packetLossPercent");
    if (value == nullptr || ! value->is_number())
        return "-";
    const double percent = value->get<double>();
    // Written as a negated >= so that NaN, which fails every comparison, also gives "-".
    if (! (percent >= 0.0))
        return "-";
    return juce::String(percent, 1) + "%";
}

std::vector<LinkRow> linkRows(const Json& status)
{
    static const char* const labels[] = { "Route", "Music", "Singer buffer", "Underruns", "Packet loss" };
    std::vector<LinkRow> rows;
    // A missing state counts as "idle". Both paths return the same labels in the same order.
    if (text(status, "state", "idle") != "connected")
    {
        for (const auto* label : labels)
            rows.push_back({ label, "-", LinkRow::Tone::Absent });
        return rows;
    }
    const auto music = child(status, "music", Json::value_t::object);
    const auto feedback = child(status, "cueFeedback", Json::value_t::object);
    rows.push_back({ labels[0], "Direct P2P", LinkRow::Tone::Indigo });
    rows.push_back({ labels[1], titleCase(OutsideText::fromUtf8(text(music, "state", "off"))), LinkRow::Tone::Plain });
    rows.push_back({ labels[2], juce::String(field<int>(feedback, "bufferMs", 0)) + " ms", LinkRow::Tone::Plain });
    rows.push_back({ labels[3], juce::String(field<int>(feedback, "underruns", 0)), LinkRow::Tone::Plain });
    rows.push_back({ labels[4], packetLossText(feedback), LinkRow::Tone::Plain });
    return rows;
}

std::optional<long long> receivingPercent(const Json& status)
{
    const auto total = field<unsigned long long>(status, "takeBytes", 0);
    if (total == 0)
        return std::nullopt;
    const auto received = field<unsigned long long>(status, "receivingBytes", 0);
    // The product needs 128 bits because received * 100 can exceed 64. The division truncates: 3
    // of 8 bytes gives 300 / 8 = 37. More bytes than announced give a result above 100.
    const auto percent = static_cast<unsigned __int128>(received) * 100u / total;
    return percent > static_cast<unsigned __int128>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(percent);
}

long long wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
} // namespace RemoteStatus
