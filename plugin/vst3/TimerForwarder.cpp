#include "vst3/TimerForwarder.h"

#include "vst3/EditorLock.h"

namespace quorvin::vst3
{
using namespace Steinberg;

void PLUGIN_API TimerForwarder::onTimer()
{
    const EditorLock::Scope lock;
    if (auto* target = to.load())
        target->onTimer();
}

tresult PLUGIN_API TimerForwarder::queryInterface(const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    // The interface's id by its value: the framework defines the id objects of the run
    // loop's other interfaces only.
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Linux::ITimerHandler_iid))
    {
        addRef();
        *object = static_cast<Linux::ITimerHandler*>(this);
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}
} // namespace quorvin::vst3
