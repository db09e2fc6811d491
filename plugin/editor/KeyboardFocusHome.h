#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

/** Where the editor's keyboard focus rests when no key has moved it: on the editor itself.

    A host window that gains the input focus hands it to its component, and a component
    that does not want the focus passes it to the first control that does, which would
    then show its focus ring although no key was pressed. The editor therefore takes the
    focus itself; Tab and Shift-Tab move it from there into its controls and back, so a
    ring appears only where keys put the focus.

    Buttons are told not to take the focus when clicked, so a click never moves it: a
    button that keys had focused would keep its ring while the mouse works elsewhere. A
    press anywhere in the editor on anything but that button sends the focus home.

    A control whose focused part goes away (a value box's text field, closed by Return)
    would leave the focus nowhere while the editor's window still has the keys, and Tab
    would then do nothing: the focus goes to the nearest of that part's containers that
    takes it (the value box itself), else home. */
class KeyboardFocusHome : private juce::MouseListener, private juce::FocusChangeListener
{
public:
    explicit KeyboardFocusHome(juce::Component& editor);
    ~KeyboardFocusHome() override;

    /** Tab or Shift-Tab while the editor itself holds the focus: moves it to the first or
        last control that wants it. True when the key was used. */
    bool handleKey(const juce::KeyPress& key);

private:
    void mouseDown(const juce::MouseEvent& event) override;
    void globalFocusChanged(juce::Component* focused) override;
    void returnFocus();

    juce::Component& home;
    /** The containers of the part that has the focus, nearest first, up to home. */
    std::vector<juce::Component::SafePointer<juce::Component>> focusedContainers;
    bool returnPending = false;

    JUCE_DECLARE_NON_COPYABLE(KeyboardFocusHome)
};
