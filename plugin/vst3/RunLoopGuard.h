#pragma once

#include <pluginterfaces/gui/iplugview.h>

#include <map>

namespace quorvin::vst3
{
class EventForwarder;
class TimerForwarder;

/** What the plug-in registers with the host's run loop through one view, passed on to it
    and kept count of, so that it can all be taken back whatever the host does. The host
    holds an EventForwarder or a TimerForwarder for each handler, never the handler itself:
    they call it under the editor lock (EditorLock), whichever thread the host runs its loop on.

    The framework's view wrapper registers one event handler for every descriptor its
    event loop watches (the X connection, its message queue) with the first run loop it
    knows of, and takes it back only in the view's removed(), through a run loop it looks
    up again on the view's frame. It keeps the run loops it knows in a multiset and drops
    a view's with erase(value), which drops every entry equal to it: two views that give
    it the same run loop lose their events together when the first one goes. So each view
    gives it a guard of its own: the run loop the framework sees, forwarding each call to
    the host's and remembering what is registered through it, per handler and descriptor.

    A guard lives as long as its view uses it; retiring it unregisters what is still
    registered through it (one call per descriptor, for a host that removes one per call)
    and gives the host's run loop back. Called by the framework's editor code, so under the
    editor lock: on the host's UI thread, or in a handler on the host's loop thread. */
class RunLoopGuard final : public Steinberg::Linux::IRunLoop
{
public:
    /** A guard for one view on a host run loop; null when there is none. */
    static RunLoopGuard* create(Steinberg::Linux::IRunLoop* hostLoop);

    /** Once the framework's view no longer uses it: takes back what is still registered
        through it, lets the host's run loop go, and deletes it. */
    void retire();

    /** At module exit: unregisters everything that is still registered through any guard
        and lets every host run loop go. The guards stay (a view the host still holds may
        call them) and forward nothing from then on. */
    static void takeBackEverything();

    Steinberg::tresult PLUGIN_API registerEventHandler(Steinberg::Linux::IEventHandler* handler,
                                                       Steinberg::Linux::FileDescriptor fd) override;
    Steinberg::tresult PLUGIN_API unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
    Steinberg::tresult PLUGIN_API registerTimer(Steinberg::Linux::ITimerHandler* handler,
                                                Steinberg::Linux::TimerInterval milliseconds) override;
    Steinberg::tresult PLUGIN_API unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;

    // The guard's life is its view's, not counted in references: the framework takes a
    // reference each time it asks a frame for its run loop and never gives one back.
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    explicit RunLoopGuard(Steinberg::Linux::IRunLoop* hostLoop);
    ~RunLoopGuard();

    /** Unregisters every handler and timer still registered, one call per registration. */
    void takeBack();

    struct Registered
    {
        EventForwarder* forwarder = nullptr;  // what the host holds; one reference ours
        int descriptors = 0;
    };

    struct RegisteredTimer
    {
        TimerForwarder* forwarder = nullptr;  // what the host holds; one reference ours
        int registrations = 0;
    };

    /** Unregisters a handler's forwarder at the host, once per descriptor, and disarms it. */
    Steinberg::tresult takeBack(Registered& registered);
    Steinberg::tresult takeBack(RegisteredTimer& registered);

    Steinberg::Linux::IRunLoop* host = nullptr;  // one reference held; null once let go
    std::map<Steinberg::Linux::IEventHandler*, Registered> handlers;  // by the framework's handler
    std::map<Steinberg::Linux::ITimerHandler*, RegisteredTimer> timers;  // by the plug-in's handler
};
} // namespace quorvin::vst3
