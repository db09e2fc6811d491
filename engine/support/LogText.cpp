/*
 * Copies text byte by byte, replacing control characters and leaving other bytes, including the
 * rest of UTF-8, as they are.
 */
#include "support/LogText.h"

std::string logSafe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Where char is signed, bytes from 0x80 up would be negative and pass for controls below
        // 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
        {
            out.push_back('?');
            continue;
        }
        // C1 controls arrive as the UTF-8 sequences C2 80 .. C2 9F.
        if (c == 0xc2 && i + 1 < text.size())
        {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
            {
                // Both bytes of the sequence become a single '?'.
                out.push_back('?');
                ++i;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}
