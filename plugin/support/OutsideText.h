#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

/** Text that comes from outside the plug-in (engine replies, the Live Mic ring, files on
    disk) becomes a juce::String only through here. juce::String trusts its bytes to be
    UTF-8: a cut or malformed sequence makes its own walkers step past the end of the
    text, so anything that is not well-formed UTF-8 is refused as a whole. */
namespace OutsideText
{
/** True when size bytes at bytes are well-formed UTF-8: no cut or overlong sequence, no
    stray continuation byte, no surrogate and nothing above U+10FFFF. A zero byte is
    valid (it ends the text in a juce::String). */
bool isValidUtf8(const char* bytes, std::size_t size) noexcept;

/** The bytes as text, or an empty text when they are not well-formed UTF-8. */
juce::String fromUtf8(const char* bytes, std::size_t size);
juce::String fromUtf8(const std::string& bytes);
} // namespace OutsideText
