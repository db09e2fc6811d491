#include "vst3/EventForwarder.h"

#include "vst3/EditorLock.h"
#include "vst3/QueuedXEvents.h"

namespace quorvin::vst3
{
using namespace Steinberg;

void PLUGIN_API EventForwarder::onFDIsSet(Linux::FileDescriptor fd)
{
    const EditorLock::Scope lock;
    if (auto* target = to.load())
    {
        target->onFDIsSet(fd);
        // What that call read into the X connection's queue (not while a view went away).
        if (auto* still = to.load())
            QueuedXEvents::handleLeftOver(still);
    }
}

tresult PLUGIN_API EventForwarder::queryInterface(const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Linux::IEventHandler::iid))
    {
        addRef();
        *object = static_cast<Linux::IEventHandler*>(this);
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}
} // namespace quorvin::vst3
