#pragma once

#include <juce_core/juce_core.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

/** Reading the engine's Remote Session status document. Every key is read on its own
    with a fallback, so a missing, null or mistyped value never fails; the texts the
    Remote Session page shows are derived here from one document and a clock reading. */
namespace RemoteStatus
{
using Json = nlohmann::json;

/** The key's string when doc is an object holding a string there; else fallback. */
std::string text(const Json& doc, const char* key, const std::string& fallback);

/** A copy of the key's value when doc is an object and the value has exactly the wanted
    type; else an empty array (wanted an array) or an empty object. */
Json child(const Json& doc, const char* key, Json::value_t wanted);

/** The key's number as T (int, long long or unsigned long long): floating values are
    truncated toward zero, values outside T's range are limited to it; the int kind also
    takes true and false as 1 and 0. The fallback when doc is not an object or the key
    is missing, null or not a number. */
template <typename T>
T field(const Json& doc, const char* key, T fallback);

/** The text with its first character upper-cased ("connected" gives "Connected"). */
juce::String titleCase(const juce::String& text);

/** Whole seconds from nowMs until atMs, truncated toward zero, never below 0. */
long long secondsLeft(long long atMs, long long nowMs);

/** The caption under the code: "Expires in m:ss" while the document has a code, else
    "No active code". */
juce::String expiryCaption(const Json& status, long long nowMs);

/** One listed singer request: its id and the text of its item, "<name> - <n>s left". */
struct RequestItem
{
    std::string requestId;
    juce::String label;
};

/** The document's "requests" as list items, in order; entries without a requestId are
    left out. */
std::vector<RequestItem> requestItems(const Json& status, long long nowMs);

/** The session panel's description for a state. */
juce::String description(const juce::String& state);

/** One row of the link-health panel. */
struct LinkRow
{
    enum class Tone
    {
        Absent,  // not connected: "-" in the tertiary text colour
        Indigo,
        Plain
    };

    juce::String label;
    juce::String value;
    Tone tone = Tone::Plain;
};

/** The five link-health rows (Route, Music, Singer buffer, Underruns, Packet loss). */
std::vector<LinkRow> linkRows(const Json& status);

/** "Packet loss" of a cue feedback object: one decimal and "%", or "-" when the value is
    missing, null, negative or not a number. */
juce::String packetLossText(const Json& cueFeedback);

/** The percentage of the announced take received so far; nothing while no take is
    announced ("takeBytes" 0). */
std::optional<long long> receivingPercent(const Json& status);

/** The current wall-clock time in milliseconds since the epoch. */
long long wallClockMs();
} // namespace RemoteStatus
