#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Where the editor's keyboard focus rests when no key has moved it: on the editor itself.

    A host window that gains the input focus hands it to its component, and a component
    that does not want the focus passes it to the first control that does, which would
    then show its focus ring although no key was pressed. The editor therefore takes the
    focus itself; Tab and Shift-Tab move it from there into its controls and back, so a
    ring appears only where keys put the focus.

    Buttons are told not to take the focus when clicked, so a click never moves it: a
    button that keys had focused would keep its ring while the mouse works elsewhere. A
    press anywhere in the editor on anything but that button sends the focus home. */
class KeyboardFocusHome : private juce::MouseListener
{
public:
    explicit KeyboardFocusHome(juce::Component& editor);
    ~KeyboardFocusHome() override;

    /** Tab or Shift-Tab while the editor itself holds the focus: moves it to the first or
        last control that wants it. True when the key was used. */
    bool handleKey(const juce::KeyPress& key);

private:
    void mouseDown(const juce::MouseEvent& event) override;

    juce::Component& home;

    JUCE_DECLARE_NON_COPYABLE(KeyboardFocusHome)
};
