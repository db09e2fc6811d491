#pragma once

#include "vst3/CountedUnknown.h"

#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <atomic>

namespace quorvin::vst3
{
/** The component handler the framework's controller sees: the host's, with a change of
    the plug-in's state passed on as the host understands one.

    The framework reports a state change that is no parameter's (a setting only the saved
    state holds) as IComponentHandler2::setDirty, on the message thread, and only to a
    host that offers that interface; every other host would never hear of it and would
    save nothing at its next save. So the framework is always offered IComponentHandler2
    here: setDirty goes to the host's own where it has one, and otherwise becomes a
    restartComponent(kParamValuesChanged), the change every host records (it re-reads the
    parameters and takes the plug-in as changed). Everything else is the host's. */
class HostComponentHandler final : public CountedUnknown<HostComponentHandler, Steinberg::Vst::IComponentHandler, Steinberg::Vst::IComponentHandler2>
{
public:
    /** Holds a reference on host (not null) and on its IComponentHandler2, when it has one. */
    explicit HostComponentHandler(Steinberg::Vst::IComponentHandler* host);

    /** True when the host handler offers IComponentHandler2 itself. */
    bool hostTakesDirty() const { return host2 != nullptr; }

    Steinberg::tresult PLUGIN_API beginEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API performEdit(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue valueNormalized) override;
    Steinberg::tresult PLUGIN_API endEdit(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API restartComponent(Steinberg::int32 flags) override;

    Steinberg::tresult PLUGIN_API setDirty(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API requestOpenEditor(Steinberg::FIDString name) override;
    Steinberg::tresult PLUGIN_API startGroupEdit() override;
    Steinberg::tresult PLUGIN_API finishGroupEdit() override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;

private:
    friend CountedUnknown;
    ~HostComponentHandler();

    Steinberg::Vst::IComponentHandler* const host;
    Steinberg::Vst::IComponentHandler2* host2 = nullptr;
};
} // namespace quorvin::vst3
