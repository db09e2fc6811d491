#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace quorvin::vst3
{
/** A key as a host passes it to IPlugView::onKeyDown / onKeyUp (a character, or one of
    VST3's virtual key codes for keys without one, and VST3's modifier flags), as the
    framework's key press; an invalid one for a key the editor has no use for. */
juce::KeyPress keyPressFromHost(char16_t key, int16_t virtualKeyCode, int16_t modifiers);
} // namespace quorvin::vst3
