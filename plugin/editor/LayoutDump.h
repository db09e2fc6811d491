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
    text, whether a component animation (a page's fade-in) runs, the last press the editor
    received (which control, where in it, and whether that control took the pointer to be
    over it, as it handled the press) and how many releases of a mouse button it handled (a
    test that lets a press go waits for that before the pointer moves on, since a control
    that handles the release late asks the server where the pointer is then).

    The file is replaced whole (written beside it, then renamed) whenever any of it changes,
    looked at every 50 ms (10 ms while an animation runs) and at once after a mouse button
    went down or up, so that a test waits on a press no longer than the editor takes to
    handle it; a serial in it grows by one each time.

    Message thread only. */
class LayoutDump : private juce::Timer,
                   private juce::AsyncUpdater,
                   private juce::MouseListener
{
public:
    LayoutDump(juce::Component& editor, std::string path);
    ~LayoutDump() override;

    /** The file to write, from the environment; empty when none is asked for. */
    static std::string requestedPath();

private:
    void timerCallback() override;
    void handleAsyncUpdate() override;
    void mouseDown(const juce::MouseEvent& event) override;
    void mouseUp(const juce::MouseEvent& event) override;
    void write();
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
    long releases = 0;
};
