#pragma once

#include "vst3/CountedUnknown.h"

#include <pluginterfaces/gui/iplugview.h>

#include <atomic>

namespace quorvin::vst3
{
/** The event handler the host's run loop holds in place of the framework's: it passes
    each ready descriptor on while it is armed and does nothing once disarmed.

    The framework's handler is one object for all views, deleted with the last view
    whatever references the host still holds on it. A host that releases a handler some
    time after unregistering it, or calls a descriptor it had already collected for the
    current dispatch, would reach a deleted object; it reaches this one instead, which
    lives until the host lets its last reference go.

    Each call holds the editor lock (EditorLock), whatever thread the host calls it on; a
    forwarder disarmed under that lock calls nothing afterwards. */
class EventForwarder final : public CountedUnknown<EventForwarder, Steinberg::Linux::IEventHandler>
{
public:
    explicit EventForwarder(Steinberg::Linux::IEventHandler* target) : to(target) {}

    /** From now on every call is dropped (once the call in progress, if any, is done: under the editor lock). */
    void disarm() { to.store(nullptr); }

    void PLUGIN_API onFDIsSet(Steinberg::Linux::FileDescriptor fd) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;

private:
    friend CountedUnknown;
    ~EventForwarder() = default;

    std::atomic<Steinberg::Linux::IEventHandler*> to;
};
} // namespace quorvin::vst3
