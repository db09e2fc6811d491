#pragma once

#include "vst3/CountedUnknown.h"

#include <pluginterfaces/gui/iplugview.h>

#include <atomic>

namespace quorvin::vst3
{
/** The timer handler the host's run loop holds in place of the one the plug-in registered:
    it passes each tick on while it is armed, under the editor lock (EditorLock) whatever
    thread the host calls it on, and does nothing once disarmed (a tick the host already
    collected, a reference it lets go late). */
class TimerForwarder final : public CountedUnknown<TimerForwarder, Steinberg::Linux::ITimerHandler>
{
public:
    explicit TimerForwarder(Steinberg::Linux::ITimerHandler* target) : to(target) {}

    /** From now on every tick is dropped (once the one in progress, if any, is done). */
    void disarm() { to.store(nullptr); }

    void PLUGIN_API onTimer() override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;

private:
    friend CountedUnknown;
    ~TimerForwarder() = default;

    std::atomic<Steinberg::Linux::ITimerHandler*> to;
};
} // namespace quorvin::vst3
