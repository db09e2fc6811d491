#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>

/** For the host tests only: while the editor is open, writes where each of its controls is
    drawn and what state it is in, as JSON, to the file QUORVIN_LAYOUT_DUMP names (made only
    when that variable is set; the editor never reads it back). Positions are in the pixels
    of the X window the editor draws into, measured from that window's top-left corner and
    taken from the component tree alone, so that a test finds a control's painted place on
    the screen from the server's own idea of that window's position, whatever the framework
    believes its window's position to be (which is written too, as a diagnosis).

    Also written: the component under the mouse, the components a button is held on, the
    component with the keyboard focus, each button's down and toggle state, each field's
    text, and the last press the editor received (which control, where in it, and whether
    that control took the pointer to be over it, as it handled the press). The file is
    replaced whole (written beside it, then renamed) whenever any of it changes, at most
    every 50 ms, with a serial that grows by one each time.

    Message thread only. */
class LayoutDump : private juce::Timer,
                   private juce::MouseListener
{
public:
    LayoutDump(juce::Component& editor, std::string path);
    ~LayoutDump() override;

    /** The file to write, from the environment; empty when none is asked for. */
    static std::string requestedPath();

private:
    void timerCallback() override;
    void mouseDown(const juce::MouseEvent& event) override;
    std::string describe() const;

    juce::Component& editor;
    std::string path;
    std::string written;
    long serial = 0;
    struct Press
    {
        juce::Component::SafePointer<juce::Component> component;
        juce::Point<float> position;  // in the component, its own units
        bool over = false, buttonDown = false;
        long count = 0;
    } lastPress;
};
