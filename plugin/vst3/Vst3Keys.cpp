/*
 * Turns a host's key event into a JUCE key press. The modifier flags are translated first; then a
 * nonzero virtual key code decides the key through a lookup, and otherwise the character does.
 * Either path can end in an invalid key press, and no state is kept between calls.
 */
#include "vst3/Vst3Keys.h"

namespace quorvin::vst3
{
namespace
{
// VST3's virtual key codes (the first ones of its VirtualKeyCodes) and modifier flags.
enum : int16_t
{
    // Values count up from 1 in this order, so entries the lookup below never uses, such as
    // keyClear, still hold the later ones in place: keySpace is 7.
    keyBack = 1,
    keyTab,
    keyClear,
    keyReturn,
    keyPause,
    keyEscape,
    keySpace,
    keyNext,
    keyEnd,
    keyHome,
    keyLeft,
    keyUp,
    keyRight,
    keyDown,
    keyPageUp,
    keyPageDown,
    keySelect,
    keyPrint,
    keyEnter,
    keySnapshot,
    keyInsert,
    keyDelete,
};
constexpr int16_t shiftFlag = 1 << 0, alternateFlag = 1 << 1, commandFlag = 1 << 2;

int juceKeyCode(int16_t virtualKeyCode)
{
    switch (virtualKeyCode)
    {
        case keyBack: return juce::KeyPress::backspaceKey;
        case keyTab: return juce::KeyPress::tabKey;
        case keyReturn:
        case keyEnter: return juce::KeyPress::returnKey;
        case keyEscape: return juce::KeyPress::escapeKey;
        case keySpace: return juce::KeyPress::spaceKey;
        case keyNext:
        case keyPageDown: return juce::KeyPress::pageDownKey;
        case keyPageUp: return juce::KeyPress::pageUpKey;
        case keyEnd: return juce::KeyPress::endKey;
        case keyHome: return juce::KeyPress::homeKey;
        case keyLeft: return juce::KeyPress::leftKey;
        case keyUp: return juce::KeyPress::upKey;
        case keyRight: return juce::KeyPress::rightKey;
        case keyDown: return juce::KeyPress::downKey;
        case keyInsert: return juce::KeyPress::insertKey;
        case keyDelete: return juce::KeyPress::deleteKey;
        // 0 marks a key without a counterpart, such as keyPause; keyPressFromHost then returns an
        // invalid key press.
        default: return 0;
    }
}
} // namespace

juce::KeyPress keyPressFromHost(char16_t key, int16_t virtualKeyCode, int16_t modifiers)
{
    int flags = 0;
    if ((modifiers & shiftFlag) != 0)
        flags |= juce::ModifierKeys::shiftModifier;
    if ((modifiers & alternateFlag) != 0)
        flags |= juce::ModifierKeys::altModifier;
    // The command key is Control on Linux, as on Windows.
    if ((modifiers & commandFlag) != 0)
        flags |= juce::ModifierKeys::ctrlModifier;
    const juce::ModifierKeys mods(flags);

    if (virtualKeyCode != 0)
    {
        const int code = juceKeyCode(virtualKeyCode);
        if (code == 0)
            return {};
        // Of the keys in the lookup, only space carries text.
        return { code, mods, code == juce::KeyPress::spaceKey ? static_cast<juce::juce_wchar>(' ') : 0 };
    }
    // A lone UTF-16 surrogate is half of a character and cannot stand for one.
    if (key == 0 || (key >= 0xD800 && key <= 0xDFFF))
        return {};
    const auto character = static_cast<juce::juce_wchar>(key);
    // A key held with Control types nothing; its key code is the letter itself.
    const bool types = (flags & (juce::ModifierKeys::ctrlModifier | juce::ModifierKeys::altModifier)) == 0 && character >= 0x20;
    // The key code is lower case whatever the shift state: 'A' with shift gives code 'a' and text
    // 'A'; adding Control keeps the code and drops the text.
    return { static_cast<int>(juce::CharacterFunctions::toLowerCase(character)), mods, types ? character : 0 };
}
} // namespace quorvin::vst3
