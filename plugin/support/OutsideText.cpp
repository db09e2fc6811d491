/*
 * Checks outside bytes strictly as UTF-8 before a juce::String is built from them, refusing the
 * whole text at the first malformed sequence.
 */
#include "support/OutsideText.h"

#include <limits>

namespace OutsideText
{
bool isValidUtf8(const char* bytes, std::size_t size) noexcept
{
    if (bytes == nullptr)
        return size == 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const auto* const end = p + size;
    while (p < end)
    {
        const unsigned c = *p++;
        if (c < 0x80)
            continue;
        // The lead byte gives the sequence length and the range its second byte may take
        // (which rules out overlong forms, surrogates and values above U+10FFFF).
        int extra = 0;
        // Example: ED A0 80 would encode the surrogate U+D800, but after ED the second byte may
        // reach only 9F, so it is refused. E2 82 AC keeps the full range and passes.
        unsigned low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            extra = 1;
        else if (c >= 0xE0 && c <= 0xEF)
        {
            extra = 2;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            extra = 3;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        }
        else
            return false;
        // Checked before p[0] is read, so a sequence cut off at the end never reads past the
        // buffer.
        if (end - p < extra)
            return false;
        if (p[0] < low || p[0] > high)
            return false;
        for (int i = 1; i < extra; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += extra;
    }
    return true;
}

juce::String fromUtf8(const char* bytes, std::size_t size)
{
    // juce::String::fromUTF8 takes its length as an int, so a larger size is refused before the
    // cast could change it.
    if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max()) || ! isValidUtf8(bytes, size))
        return {};
    return juce::String::fromUTF8(bytes, static_cast<int>(size));
}

juce::String fromUtf8(const std::string& bytes)
{
    return fromUtf8(bytes.data(), bytes.size());
}
} // namespace OutsideText
