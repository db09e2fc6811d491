#include "vst3/GuardedEditController.h"

#include "vst3/GuardedPlugView.h"
#include "vst3/HostComponentHandler.h"

namespace quorvin::vst3
{
using namespace Steinberg;
using namespace Steinberg::Vst;

GuardedEditController::GuardedEditController(IEditController* innerController) : inner(innerController) {}

GuardedEditController::~GuardedEditController()
{
    inner->release();
}

tresult PLUGIN_API GuardedEditController::initialize(FUnknown* context) { return inner->initialize(context); }
tresult PLUGIN_API GuardedEditController::terminate() { return inner->terminate(); }
tresult PLUGIN_API GuardedEditController::setComponentState(IBStream* state) { return inner->setComponentState(state); }
tresult PLUGIN_API GuardedEditController::setState(IBStream* state) { return inner->setState(state); }
tresult PLUGIN_API GuardedEditController::getState(IBStream* state) { return inner->getState(state); }
int32 PLUGIN_API GuardedEditController::getParameterCount() { return inner->getParameterCount(); }
tresult PLUGIN_API GuardedEditController::getParameterInfo(int32 paramIndex, ParameterInfo& info) { return inner->getParameterInfo(paramIndex, info); }
tresult PLUGIN_API GuardedEditController::getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string)
{
    return inner->getParamStringByValue(id, valueNormalized, string);
}
tresult PLUGIN_API GuardedEditController::getParamValueByString(ParamID id, TChar* string, ParamValue& valueNormalized)
{
    return inner->getParamValueByString(id, string, valueNormalized);
}
ParamValue PLUGIN_API GuardedEditController::normalizedParamToPlain(ParamID id, ParamValue valueNormalized)
{
    return inner->normalizedParamToPlain(id, valueNormalized);
}
ParamValue PLUGIN_API GuardedEditController::plainParamToNormalized(ParamID id, ParamValue plainValue)
{
    return inner->plainParamToNormalized(id, plainValue);
}
ParamValue PLUGIN_API GuardedEditController::getParamNormalized(ParamID id) { return inner->getParamNormalized(id); }
tresult PLUGIN_API GuardedEditController::setParamNormalized(ParamID id, ParamValue value) { return inner->setParamNormalized(id, value); }
tresult PLUGIN_API GuardedEditController::setComponentHandler(IComponentHandler* handler)
{
    // The framework gets the host's handler behind one of ours, which passes a change of
    // the saved state on to hosts without IComponentHandler2 too.
    if (handler == nullptr)
        return inner->setComponentHandler(nullptr);
    auto* ours = new HostComponentHandler(handler);
    const tresult result = inner->setComponentHandler(ours);
    ours->release();
    return result;
}

IPlugView* PLUGIN_API GuardedEditController::createView(FIDString name)
{
    auto* view = inner->createView(name);
    return view != nullptr ? new GuardedPlugView(view) : nullptr;
}

tresult PLUGIN_API GuardedEditController::queryInterface(const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPluginBase::iid)
        || FUnknownPrivate::iidEqual(iid, IEditController::iid))
    {
        addRef();
        *object = static_cast<IEditController*>(this);
        return kResultOk;
    }
    return inner->queryInterface(iid, object);
}

uint32 PLUGIN_API GuardedEditController::addRef()
{
    return ++references;
}

uint32 PLUGIN_API GuardedEditController::release()
{
    const uint32 left = --references;
    if (left == 0)
        delete this;
    return left;
}
} // namespace quorvin::vst3
