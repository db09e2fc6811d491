#include "vst3/GuardedEditController.h"

#include "vst3/OfferedInterface.h"

#include "vst3/EditorLock.h"
#include "vst3/GuardedPlugView.h"
#include "vst3/HostComponentHandler.h"

#include <pluginterfaces/vst/ivstcomponent.h>

#include <memory>

namespace quorvin::vst3
{
using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{
/** The editor thread of the moment (EditorLock) for a call that may reach an open editor
    (a changed value or state it shows); nothing while no editor exists. */
class WhileEditorsExist
{
public:
    WhileEditorsExist()
    {
        if (EditorLock::anyView())
            onEditorThread = std::make_unique<EditorLock::OnEditorThread>();
    }

private:
    std::unique_ptr<EditorLock::OnEditorThread> onEditorThread;
};
} // namespace

GuardedEditController::GuardedEditController(IEditController* innerController)
    : inner(innerController),
      inner2(offered<IEditController2>(inner)),
      innerPoint(offered<IConnectionPoint>(inner)),
      innerMidi(offered<IMidiMapping>(inner)),
      innerChannel(offered<ChannelContext::IInfoListener>(inner))
{
    innerUnits = offered<IUnitInfo>(inner);
}

GuardedEditController::~GuardedEditController()
{
    letGo(innerChannel);
    letGo(innerUnits);
    letGo(innerMidi);
    letGo(innerPoint);
    letGo(inner2);
    inner->release();
}

tresult PLUGIN_API GuardedEditController::initialize(FUnknown* context) { return inner->initialize(context); }
tresult PLUGIN_API GuardedEditController::terminate() { return inner->terminate(); }
tresult PLUGIN_API GuardedEditController::setComponentState(IBStream* state)
{
    const WhileEditorsExist editors;
    return inner->setComponentState(state);
}
tresult PLUGIN_API GuardedEditController::setState(IBStream* state)
{
    const WhileEditorsExist editors;
    return inner->setState(state);
}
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
tresult PLUGIN_API GuardedEditController::setParamNormalized(ParamID id, ParamValue value)
{
    const WhileEditorsExist editors;
    return inner->setParamNormalized(id, value);
}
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
    const EditorLock::OnEditorThread onEditorThread;
    auto* view = inner->createView(name);
    return view != nullptr ? new GuardedPlugView(view) : nullptr;
}

tresult PLUGIN_API GuardedEditController::setKnobMode(KnobMode mode) { return inner2 != nullptr ? inner2->setKnobMode(mode) : kNotImplemented; }
tresult PLUGIN_API GuardedEditController::openHelp(TBool onlyCheck) { return inner2 != nullptr ? inner2->openHelp(onlyCheck) : kNotImplemented; }
tresult PLUGIN_API GuardedEditController::openAboutBox(TBool onlyCheck)
{
    return inner2 != nullptr ? inner2->openAboutBox(onlyCheck) : kNotImplemented;
}

tresult PLUGIN_API GuardedEditController::connect(IConnectionPoint* other)
{
    if (innerPoint == nullptr)
        return kNotImplemented;
    const tresult r = innerPoint->connect(other);
    // The framework's component looks for the framework's controller behind the point it
    // is connected to, which is this guard and never hands it out. Connected to the
    // component itself (no host proxy between them, whose messages carry the controller
    // instead), the component is given the framework controller's own point; it keeps
    // nothing of it but the controller, and hands nothing of it to the host.
    if (other != nullptr)
        if (auto* component = offered<IComponent>(other))
        {
            component->release();
            other->connect(innerPoint);
        }
    return r;
}

tresult PLUGIN_API GuardedEditController::disconnect(IConnectionPoint* other)
{
    return innerPoint != nullptr ? innerPoint->disconnect(other) : kNotImplemented;
}

tresult PLUGIN_API GuardedEditController::notify(IMessage* message)
{
    const WhileEditorsExist editors;
    return innerPoint != nullptr ? innerPoint->notify(message) : kNotImplemented;
}

tresult PLUGIN_API GuardedEditController::getMidiControllerAssignment(int32 busIndex, int16 channel, CtrlNumber midiControllerNumber, ParamID& id)
{
    return innerMidi != nullptr ? innerMidi->getMidiControllerAssignment(busIndex, channel, midiControllerNumber, id) : kNotImplemented;
}


tresult PLUGIN_API GuardedEditController::setChannelContextInfos(IAttributeList* list)
{
    return innerChannel != nullptr ? innerChannel->setChannelContextInfos(list) : kNotImplemented;
}

tresult PLUGIN_API GuardedEditController::queryInterface(const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    *object = nullptr;
    const auto is = [&](const TUID other) { return FUnknownPrivate::iidEqual(iid, other); };
    if (is(FUnknown::iid) || is(IPluginBase::iid) || is(IEditController::iid))
        *object = static_cast<IEditController*>(this);
    else if (is(IEditController2::iid) && inner2 != nullptr)
        *object = static_cast<IEditController2*>(this);
    else if (is(IConnectionPoint::iid) && innerPoint != nullptr)
        *object = static_cast<IConnectionPoint*>(this);
    else if (is(IMidiMapping::iid) && innerMidi != nullptr)
        *object = static_cast<IMidiMapping*>(this);
    else if (is(IUnitInfo::iid) && innerUnits != nullptr)
        *object = static_cast<IUnitInfo*>(this);
    else if (is(ChannelContext::IInfoListener::iid) && innerChannel != nullptr)
        *object = static_cast<ChannelContext::IInfoListener*>(this);
    if (*object == nullptr)
        return kNoInterface;  // nothing else the framework's controller offers leads anywhere but back to it
    addRef();
    return kResultOk;
}
} // namespace quorvin::vst3
