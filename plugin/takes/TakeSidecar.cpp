/*
 * Builds a Take from a JSON sidecar and the WAV file paired with it. read fetches the text under a
 * size limit; fromText checks its nesting depth, parses it and converts the properties it knows,
 * whatever JSON type they arrive in. Bad or absent input does not stop the work: fields fall back
 * to zero or empty, and a missing id or title is replaced by the WAV file's name. Sync anchors are
 * checked against the format and size the sidecar itself states. No state is kept between calls.
 */
#include "takes/TakeSidecar.h"

#include "support/OutsideText.h"

#include "FileStatus.h"
#include "JsonDepth.h"

#include <cmath>
#include <string>
#include <string_view>
#include <limits>

namespace
{
template <typename Int>
Int saturate(double value)
{
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    // As a double, the int64 maximum rounds up to 2^63, which int64 cannot hold, so equality must
    // saturate too.
    if (value >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    if (value <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    return static_cast<Int>(value);
}

/** The leading decimal integer of a text (white space and a sign allowed before it), held to range. */
int64_t leadingInteger(const juce::String& text)
{
    auto t = text.getCharPointer();
    while (t.isWhitespace())
        ++t;
    bool negative = false;
    if (*t == '-' || *t == '+')
    {
        negative = *t == '-';
        ++t;
    }
    uint64_t value = 0;
    // A negative number may have a magnitude of 2^63, one more than a positive one.
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1u
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    while (t.isDigit())
    {
        const auto digit = static_cast<uint64_t>(*t - '0');
        // Tested before multiplying, so value * 10 + digit cannot wrap. Once at the limit, value
        // stays there through any further digits.
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
        ++t;
    }
    // A magnitude of 2^63 has no positive int64 to negate, so the minimum is returned directly.
    if (negative)
        return value == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
    return static_cast<int64_t>(value);
}

// Numbers and booleans become text, so a takeId of 42 reads as "42"; null, missing, array and
// object values give an empty string.
juce::String asText(const juce::var& value)
{
    if (value.isString() || value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
        return value.toString();
    return {};
}

bool asTruth(const juce::var& value)
{
    if (value.isBool())
        return static_cast<bool>(value);
    if (value.isInt() || value.isInt64())
        return TakeSidecar::toInt64(value) != 0;
    if (value.isDouble())
        return static_cast<double>(value) != 0.0;
    if (value.isString())
    {
        // Text is true when it starts with a nonzero integer or is "true" or "yes" in any letter
        // case: "2x" is true, "0" and "on" are false.
        const auto text = value.toString().trim();
        return leadingInteger(text) != 0 || text.equalsIgnoreCase("true") || text.equalsIgnoreCase("yes");
    }
    return value.isObject() || value.isArray();
}

int64_t modificationMs(const juce::File& file)
{
    return qvplatform::fileStatus(file.getFullPathName().toStdString()).modifiedMs;
}

/** Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar; months outside 1 .. 12 carry into the year. */
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day)
{
    // Month 13 becomes January of the next year, month 0 December of the year before.
    year += (month - 1) >= 0 ? (month - 1) / 12 : -((12 - month) / 12);
    month = ((month - 1) % 12 + 12) % 12 + 1;
    // Years are counted from March, which puts the leap day last. For 1970-01-01 the year becomes
    // 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/** Reads exactly `count` digits; an optional separator may follow. */
bool digits(juce::CharPointer_UTF8& t, int count, int64_t& out)
{
    out = 0;
    for (int i = 0; i < count; ++i)
    {
        // The text's terminator is not a digit, so a short text fails here instead of being read
        // past its end. On failure t has already moved and out is partial, so callers give up.
        if (! t.isDigit())
            return false;
        out = out * 10 + (*t - '0');
        ++t;
    }
    return true;
}

void skipOptional(juce::CharPointer_UTF8& t, juce::juce_wchar separator)
{
    if (*t == separator)
        ++t;
}
} // namespace

int32_t TakeSidecar::toInt32(const juce::var& value)
{
    // Doubles are clamped straight to 32 bits; by way of toInt64 they would meet the low-bits
    // narrowing below.
    if (value.isDouble())
        return saturate<int32_t>(static_cast<double>(value));
    const int64_t wide = toInt64(value);
    // The text "4294967297" is clamped to 2147483647, while the integer 4294967297 ends up as 1.
    if (value.isString())
        return wide > std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
               : wide < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                            : static_cast<int32_t>(wide);
    // An integer keeps its low 32 bits, as the framework narrows it.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}

int64_t TakeSidecar::toInt64(const juce::var& value)
{
    if (value.isInt())
        return static_cast<int>(value);
    if (value.isInt64())
        return static_cast<juce::int64>(value);
    if (value.isDouble())
        return saturate<int64_t>(static_cast<double>(value));
    if (value.isBool())
        return static_cast<bool>(value) ? 1 : 0;
    if (value.isString())
        return leadingInteger(value.toString());
    // Null, missing, object and array values all count as 0.
    return 0;
}

juce::String TakeSidecar::readBoundedText(const juce::File& sidecar)
{
    // Regular files only: a FIFO or device under a sidecar's name would hold the scanner.
    std::string bytes;
    if (! qvplatform::readRegularFile(sidecar.getFullPathName().toStdString(), static_cast<size_t>(maxBytes), bytes))
        return {};
    return decodeUtf8(bytes.data(), bytes.size());
}

juce::String TakeSidecar::decodeUtf8(const char* bytes, size_t size)
{
    // An oversized text is dropped whole, not cut short.
    if (bytes == nullptr || size == 0 || size > static_cast<size_t>(maxBytes))
        return {};
    return OutsideText::fromUtf8(bytes, size);
}

Take TakeSidecar::read(const juce::File& sidecar, const juce::File& wav)
{
    return fromText(readBoundedText(sidecar), sidecar, wav);
}

Take TakeSidecar::fromText(const juce::String& text, const juce::File& sidecar, const juce::File& wav)
{
    Take take;
    take.audioFile = wav;
    take.sidecarFile = sidecar;
    // The library leaves a settled pair out of its list when this flag is set.
    take.audioMissing = ! qvplatform::fileStatus(wav.getFullPathName().toStdString()).isRegularFile;

    juce::var root;
    const std::string_view utf8(text.toRawUTF8(), text.getNumBytesAsUTF8());
    // Depth is checked before parsing because JUCE's parser recurses for each level, and deep
    // nesting could exhaust the stack. If this check or the parse fails, root stays void and the
    // property block is skipped.
    if (text.isNotEmpty() && ! qvjson::nestsDeeperThan(utf8, static_cast<size_t>(maxNesting)))
    {
        juce::var parsed;
        if (juce::JSON::parse(text, parsed).wasOk())
            root = parsed;
    }

    if (auto* object = root.getDynamicObject(); object != nullptr && ! root.isArray())
    {
        const auto& props = object->getProperties();
        take.takeId = asText(props["takeId"]);
        take.title = asText(props["title"]);
        take.sampleRate = toInt32(props["sampleRate"]);
        take.bitDepth = toInt32(props["bitDepth"]);
        take.channels = toInt32(props["channels"]);
        take.durationMs = toInt64(props["durationMs"]);
        take.sizeBytes = toInt64(props["sizeBytes"]);
        take.sha256 = asText(props["sha256"]);
        take.transferMethod = asText(props["transferMethod"]);
        take.singerName = asText(props["singerName"]);
        // The format and size must be read before this: with bit depth or channels still 0 there
        // is no frame size, and no anchor is kept.
        take.anchors = readAnchors(props["musicTiming"], take.sampleRate, take.bitDepth, take.channels, take.sizeBytes);
        take.createdAtMs = parseCreatedAt(asText(props["createdAt"]));
        take.sidecarModifiedMs = modificationMs(sidecar);
    }

    const auto name = wav.getFileNameWithoutExtension();
    // An empty id would mean no take, so a sidecar that is broken or lacks an id still yields a
    // usable record.
    if (take.takeId.isEmpty())
        take.takeId = name;
    if (take.title.isEmpty())
        take.title = name;
    return take;
}

std::vector<TakeSyncAnchor> TakeSidecar::readAnchors(const juce::var& musicTiming, int32_t sampleRate, int32_t bitDepth,
                                                     int32_t channels, int64_t sizeBytes)
{
    std::vector<TakeSyncAnchor> anchors;
    auto* timing = musicTiming.getDynamicObject();
    if (timing == nullptr || musicTiming.isArray())
        return anchors;
    const auto& alignment = timing->getProperty("alignment");
    if (! alignment.isString() || alignment.toString() != "measured")
        return anchors;

    const int64_t partStart = toInt64(timing->getProperty("partStartSample"));
    const auto* list = timing->getProperty("anchors").getArray();
    if (list == nullptr || list->isEmpty())
        return anchors;

    // 64-bit arithmetic throughout: a sidecar may hold any numbers at all. Without a
    // positive frame size there are no frames to anchor.
    const int64_t frameSize = static_cast<int64_t>(bitDepth / 8) * static_cast<int64_t>(channels);
    if (frameSize <= 0)
        return anchors;
    // For 144044 bytes, 24 bits and 2 channels the frame size is 6, so (144044 - 44) / 6 allows
    // frames 0 to 23999. Sizes below 44 allow none.
    const int64_t framesInFile = (std::max<int64_t>(sizeBytes, 44) - 44) / frameSize;

    for (const auto& element : *list)
    {
        // Only accepted anchors count towards the limit; skipped entries do not.
        if (anchors.size() >= maxAnchors)
            break;
        const auto* values = element.getArray();
        // Values are taken by index: 0 frame, 1 host position, 2 rate, 5 usable, 6 extra. An entry
        // too short for index 6 is skipped.
        if (values == nullptr || values->size() < 7)
            continue;
        const double rate = static_cast<double>(values->getReference(2));
        const double hostPos = static_cast<double>(values->getReference(1));
        const int64_t frame = toInt64(values->getReference(0));
        int64_t takeFrame = 0;
        // Written as a negated range so that a NaN rate is refused as well.
        if (! (rate >= 8000.0 && rate <= 192000.0) || ! std::isfinite(hostPos))
            continue;
        // Both operands may be any int64, so the subtraction itself can overflow. Frame 96000 with
        // a part start of 48000 gives take frame 48000.
        if (__builtin_sub_overflow(frame, partStart, &takeFrame) || takeFrame < 0 || takeFrame >= framesInFile)
            continue;
        TakeSyncAnchor anchor;
        anchor.takeFrame = takeFrame;
        // A host position of 96000 at a rate of 48000 is 2.0 seconds. The anchor's sampleRate
        // below is the take's, not this rate.
        anchor.hostSeconds = hostPos / rate;
        anchor.sampleRate = static_cast<double>(sampleRate);
        anchor.extra = toInt64(values->getReference(6));
        anchor.usable = asTruth(values->getReference(5));
        anchors.push_back(anchor);
    }
    return anchors;
}

// Separators are optional, so "20240131T101500Z" is accepted too. Malformed text gives 0, the same
// value as the start of 1970.
int64_t TakeSidecar::parseCreatedAt(const juce::String& text)
{
    auto t = text.getCharPointer();
    int64_t year = 0, month = 0, day = 0, hours = 0, minutes = 0, seconds = 0, millis = 0;
    if (! digits(t, 4, year))
        return 0;
    skipOptional(t, '-');
    if (! digits(t, 2, month))
        return 0;
    skipOptional(t, '-');
    if (! digits(t, 2, day))
        return 0;
    if (*t == 'T')
    {
        ++t;
        if (! digits(t, 2, hours))
            return 0;
        skipOptional(t, ':');
        if (! digits(t, 2, minutes))
            return 0;
        skipOptional(t, ':');
        if (! digits(t, 2, seconds))
            return 0;
        if (*t == '.' || *t == ',')
        {
            ++t;
            // Exactly three digits: ".12Z" fails here, and the fourth digit of ".1234" is refused
            // by the end-of-text check.
            if (! digits(t, 3, millis))
                return 0;
        }
    }

    // A text without a zone is taken as UTC.
    int64_t offsetMs = 0;
    if (*t == 'Z')
    {
        ++t;
    }
    else if (*t == '+' || *t == '-')
    {
        const bool negative = *t == '-';
        ++t;
        int64_t offsetHours = 0, offsetMinutes = 0;
        if (! digits(t, 2, offsetHours))
            return 0;
        skipOptional(t, ':');
        if (! digits(t, 2, offsetMinutes))
            return 0;
        offsetMs = (offsetHours * 60 + offsetMinutes) * 60000;
        if (negative)
            offsetMs = -offsetMs;
    }
    if (! t.isEmpty())
        return 0;

    // Field ranges are not checked and excess carries over: 2023-02-30 counts as 2 March.
    const int64_t days = daysFromCivil(year, month, day);
    // The offset is subtracted to reach UTC: 1970-01-02T01:00:00+01:00 is 90000000 - 3600000 =
    // 86400000.
    return ((days * 24 + hours) * 60 + minutes) * 60000 + seconds * 1000 + millis - offsetMs;
}
