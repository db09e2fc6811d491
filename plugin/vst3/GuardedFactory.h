#pragma once

#include <pluginterfaces/base/ipluginbase.h>

#include <atomic>

namespace quorvin::vst3
{
/** The plug-in factory the host gets: the framework's, except that an edit controller it
    creates is handed out inside a GuardedEditController and an audio component inside a
    GuardedComponent. */
class GuardedFactory final : public Steinberg::IPluginFactory3
{
public:
    /** Takes over the reference held on inner. */
    explicit GuardedFactory(Steinberg::IPluginFactory* inner);

    Steinberg::tresult PLUGIN_API getFactoryInfo(Steinberg::PFactoryInfo* info) override;
    Steinberg::int32 PLUGIN_API countClasses() override;
    Steinberg::tresult PLUGIN_API getClassInfo(Steinberg::int32 index, Steinberg::PClassInfo* info) override;
    Steinberg::tresult PLUGIN_API createInstance(Steinberg::FIDString cid, Steinberg::FIDString iid, void** object) override;
    Steinberg::tresult PLUGIN_API getClassInfo2(Steinberg::int32 index, Steinberg::PClassInfo2* info) override;
    Steinberg::tresult PLUGIN_API getClassInfoUnicode(Steinberg::int32 index, Steinberg::PClassInfoW* info) override;
    Steinberg::tresult PLUGIN_API setHostContext(Steinberg::FUnknown* context) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

    /** The factory of this module: made on first use, again after the host released it. */
    static Steinberg::IPluginFactory* get(Steinberg::IPluginFactory* (*makeInner)());

private:
    ~GuardedFactory();
    enum class Kind
    {
        controller,
        component,
        other
    };
    Kind kindOf(Steinberg::FIDString cid);

    std::atomic<Steinberg::uint32> references { 1 };
    Steinberg::IPluginFactory* inner;
    Steinberg::IPluginFactory2* inner2 = nullptr;
    Steinberg::IPluginFactory3* inner3 = nullptr;
};
} // namespace quorvin::vst3
