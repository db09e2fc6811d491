#pragma once

namespace quorvin::vst3
{
/** One thread at a time in the plug-in's editors: their windows, images and components.

    A host calls the views and controllers from its UI thread, and the handlers it was
    given for its run loop from wherever it runs that loop: some run it on a thread of
    their own (Carla, on its engine thread) while their UI thread attaches, resizes and
    removes views. The framework then paints, handles X events and runs its timers on the
    loop's thread while the UI thread makes or takes down the very windows and images they
    use. So every host call into a view, the controller calls that reach the editor, and
    every run loop handler hold one lock, and run in turn.

    The framework's editor code also waits, here and there, for its message thread (it
    locks the message manager to make or delete components), which must then not be a
    thread waiting for this lock. Once a view was attached (the framework stopped its own
    message thread then, and follows the host's threads), the thread that holds this lock
    for a host's call is therefore the framework's message thread for the call. Before that,
    and after the last view is gone, the framework's own thread runs its messages, as it
    does with no host run loop at all, and no handler of the host's runs. */
class EditorLock
{
public:
    /** Holds the lock for the life of the object. For a run loop handler: the framework's
        handler makes its thread the message thread itself. */
    class Scope
    {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    /** Holds the lock, and the calling thread runs the framework's editors for the life
        of the object. For a host's call into a view or controller. */
    class OnEditorThread
    {
    public:
        OnEditorThread();
        OnEditorThread(const OnEditorThread&) = delete;
        OnEditorThread& operator=(const OnEditorThread&) = delete;

    private:
        Scope scope;
    };

    /** A view is attached: the framework follows the host's threads from now on. Under the lock. */
    static void viewAttached();
    /** A view was made (the framework's editor exists) or is gone. The last one gone, the
        framework's own message thread runs again. Under the lock. */
    static void viewMade();
    static void viewGone();
    /** Whether any view exists now. */
    static bool anyView();
};
} // namespace quorvin::vst3
