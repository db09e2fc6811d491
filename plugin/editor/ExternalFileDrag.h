#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class XdndFileDrag;

/** The drag of the editor's files onto other windows (a take onto a DAW's track), made
    by the X drag-and-drop protocol on a connection and a thread of the plug-in's own
    (XdndFileDrag), so that a target that waits for the drag's data on its own thread (every
    Qt host does, as the drag enters) is answered while the host's thread, which runs the
    framework's events, is busy waiting.

    The framework had the pointer from the press on: it lets the pointer go, the drag takes
    it, and when the drag ends the framework is told the button went up (it never saw the
    release), away from every control, so that the press clicks nothing.

    Message thread only; the drag's own thread reports back through the message thread. */
class ExternalFileDrag
{
public:
    ExternalFileDrag();
    /** Ends a drag still running and waits for its thread. */
    ~ExternalFileDrag();

    /** Starts the drag of files (absolute paths) from source, which the pointer is pressed
        on. True when a drag runs (a drag already running takes this call too); false when
        none could start here (no X server in use), for the caller to drag otherwise. */
    bool start(juce::Component& source, const juce::StringArray& files);

    /** True from start() until the drag's end reached the message thread. */
    bool isDragging() const;

    /** Called on the message thread as a drag ends, with whether the target took the files. */
    std::function<void(bool dropped)> onEnded;

private:
    struct Ending;
    std::unique_ptr<XdndFileDrag> drag;
    std::shared_ptr<Ending> ending;
};
