#include "vst3/HostComponentHandler.h"

namespace quorvin::vst3
{
using namespace Steinberg;
using namespace Steinberg::Vst;

HostComponentHandler::HostComponentHandler(IComponentHandler* hostHandler) : host(hostHandler)
{
    host->addRef();
    if (host->queryInterface(IComponentHandler2::iid, reinterpret_cast<void**>(&host2)) != kResultOk)
        host2 = nullptr;
}

HostComponentHandler::~HostComponentHandler()
{
    if (host2 != nullptr)
        host2->release();
    host->release();
}

tresult PLUGIN_API HostComponentHandler::beginEdit(ParamID id) { return host->beginEdit(id); }
tresult PLUGIN_API HostComponentHandler::performEdit(ParamID id, ParamValue valueNormalized) { return host->performEdit(id, valueNormalized); }
tresult PLUGIN_API HostComponentHandler::endEdit(ParamID id) { return host->endEdit(id); }

tresult PLUGIN_API HostComponentHandler::restartComponent(int32 flags)
{
    // The framework follows each setDirty with a restart of the flags left, often none:
    // nothing to tell the host then.
    if (flags == 0)
        return kResultOk;
    return host->restartComponent(flags);
}

tresult PLUGIN_API HostComponentHandler::setDirty(TBool state)
{
    if (host2 != nullptr)
        return host2->setDirty(state);
    // A host without the interface has nothing to mark clean; a change is what it records.
    if (! state)
        return kResultOk;
    return host->restartComponent(kParamValuesChanged);
}

tresult PLUGIN_API HostComponentHandler::requestOpenEditor(FIDString name)
{
    return host2 != nullptr ? host2->requestOpenEditor(name) : kNotImplemented;
}

tresult PLUGIN_API HostComponentHandler::startGroupEdit()
{
    return host2 != nullptr ? host2->startGroupEdit() : kNotImplemented;
}

tresult PLUGIN_API HostComponentHandler::finishGroupEdit()
{
    return host2 != nullptr ? host2->finishGroupEdit() : kNotImplemented;
}

tresult PLUGIN_API HostComponentHandler::queryInterface(const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IComponentHandler::iid))
    {
        addRef();
        *object = static_cast<IComponentHandler*>(this);
        return kResultOk;
    }
    if (FUnknownPrivate::iidEqual(iid, IComponentHandler2::iid))
    {
        addRef();
        *object = static_cast<IComponentHandler2*>(this);
        return kResultOk;
    }
    // The host's other interfaces (context menus, bus activation, progress, units) are its own.
    return host->queryInterface(iid, object);
}
} // namespace quorvin::vst3
