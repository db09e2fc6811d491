#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

/** A drag of files to another window by the X drag-and-drop protocol (XDND, up to version 5),
    made on an X connection and a thread of its own.

    The drag's data (XdndSelection, as text/uri-list) is served by this thread the moment a
    target asks for it: a target that waits for the data on its own thread, reading only its
    own connection (every Qt application asks as soon as a drag enters its window, and gives
    up after 5 s), is answered whatever the thread the drag started on is doing. Works the
    same with targets that ask on drop (GTK).

    The drag takes the pointer on its connection (grabbing it on the root window) once the
    caller's connection let it go; it follows the pointer to the top-level window under it
    that takes drops (XdndAware, or its XdndProxy), tells it where the pointer is, and on the
    button's release drops there when the target said it would take the files, or leaves.
    After the target says it is done (XdndFinished), or gives no answer in time, the drag
    gives XdndSelection up and closes its connection. A drag cannot end on the window that
    started it: that window is never a target (its top-level is).

    Everything but the constructor, cancel() and the destructor runs on the drag's thread. */
class XdndFileDrag
{
public:
    enum class Result
    {
        dropped,     // the target took the drop and said it was done
        refused,     // released over no target, or one that said it would not take the files
        noAnswer,    // the target never said it was done (or never answered a position)
        notStarted,  // no server, or the pointer could not be taken, or no button was held
        cancelled,
    };

    struct Outcome
    {
        Result result = Result::notStarted;
        unsigned long target = 0;     // the window dropped on (or left), 0 for none
        int rootX = 0, rootY = 0;     // where the button was let go
        unsigned long releaseTime = 0;
    };

    /** How long the drag waits for a target's answers, in milliseconds. */
    struct Waits
    {
        int pointerGrab = 2000;  // for the caller's connection to let the pointer go
        int status = 10000;      // for a status after the release
        int finished = 120000;   // for XdndFinished after the drop
    };

    /** Starts the drag of files (absolute paths) on the X server displayName (the DISPLAY
        when empty). excluded is the caller's own window (never taken as a target, nor its
        children). finished is called once, on the drag's thread, as the drag ends. */
    XdndFileDrag(std::string displayName, std::vector<std::string> files, unsigned long excluded,
                 std::function<void(const Outcome&)> finished, Waits waits);
    XdndFileDrag(std::string displayName, std::vector<std::string> files, unsigned long excluded,
                 std::function<void(const Outcome&)> finished)
        : XdndFileDrag(std::move(displayName), std::move(files), excluded, std::move(finished), Waits {})
    {
    }
    /** Cancels the drag if it still runs, and waits for its thread. */
    ~XdndFileDrag();

    XdndFileDrag(const XdndFileDrag&) = delete;
    XdndFileDrag& operator=(const XdndFileDrag&) = delete;

    /** Ends the drag (leaving its target) as soon as the drag's thread sees it. */
    void cancel();
    /** True until finished was called. */
    bool running() const { return ! done.load(std::memory_order_acquire); }

    /** "file:///a%20b/c.wav\r\n" for each file: the text/uri-list a drag of them gives. */
    static std::string uriList(const std::vector<std::string>& files);

private:
    void run();

    std::string displayName;
    std::vector<std::string> files;
    unsigned long excluded;
    std::function<void(const Outcome&)> finished;
    Waits waits;
    int wake[2] = { -1, -1 };
    std::atomic<bool> cancelled { false };
    std::atomic<bool> done { false };
    std::thread thread;
};
