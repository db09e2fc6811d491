#pragma once

#include "vst3/CountedUnknown.h"

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/gui/iplugviewcontentscalesupport.h>

#include <atomic>

namespace quorvin::vst3
{
class RunLoopGuard;

/** The editor view the host gets: the framework's view inside, behind a frame of our own.

    Hosts tear a view down in different orders: the frame cleared before removed() or
    after it, the view released with or without removed(). The framework's view looks its
    run loop up on its frame again in removed(), so a frame cleared first leaves its event
    handler registered with the host. Here the framework's view keeps our frame from the
    first setFrame() until its own removed() has run, whatever the host does with its
    frame; our frame answers the run loop through a RunLoopGuard of its own in front of
    the host's, and a view released while still attached is removed first.

    Every interface the host gets from it is answered by this object: the framework's view
    is never handed out, since it would let a host bypass all of the above. */
class GuardedPlugView final : public CountedUnknown<GuardedPlugView, Steinberg::IPlugView, Steinberg::IPlugViewContentScaleSupport>
{
public:
    /** Takes over the reference held on inner. */
    explicit GuardedPlugView(Steinberg::IPlugView* inner);

    Steinberg::tresult PLUGIN_API isPlatformTypeSupported(Steinberg::FIDString type) override;
    Steinberg::tresult PLUGIN_API attached(void* parent, Steinberg::FIDString type) override;
    Steinberg::tresult PLUGIN_API removed() override;
    Steinberg::tresult PLUGIN_API onWheel(float distance) override;
    Steinberg::tresult PLUGIN_API onKeyDown(Steinberg::char16 key, Steinberg::int16 keyCode, Steinberg::int16 modifiers) override;
    Steinberg::tresult PLUGIN_API onKeyUp(Steinberg::char16 key, Steinberg::int16 keyCode, Steinberg::int16 modifiers) override;
    Steinberg::tresult PLUGIN_API getSize(Steinberg::ViewRect* size) override;
    Steinberg::tresult PLUGIN_API onSize(Steinberg::ViewRect* newSize) override;
    Steinberg::tresult PLUGIN_API onFocus(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setFrame(Steinberg::IPlugFrame* frame) override;
    Steinberg::tresult PLUGIN_API canResize() override;
    Steinberg::tresult PLUGIN_API checkSizeConstraint(Steinberg::ViewRect* rect) override;

    Steinberg::tresult PLUGIN_API setContentScaleFactor(ScaleFactor factor) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;

private:
    /** The frame the framework's view sees: resizes go to the host's frame while there is
        one, and the run loop is the guard of the host's. */
    class Frame final : public Steinberg::IPlugFrame
    {
    public:
        explicit Frame(GuardedPlugView& owner) : view(owner) {}
        Steinberg::tresult PLUGIN_API resizeView(Steinberg::IPlugView* innerView, Steinberg::ViewRect* newSize) override;
        Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;
        // Part of the view and as long-lived: not counted on its own.
        Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
        Steinberg::uint32 PLUGIN_API release() override { return 1; }

    private:
        GuardedPlugView& view;
    };

    friend CountedUnknown;
    ~GuardedPlugView();

    /** Gives the framework's view its frame back and lets the run loop guard go. */
    void detachFrame();
    /** The host's window has this size without the host having said so (onSize). */
    void fitHostWindow(int width, int height);

    Steinberg::IPlugView* inner;
    Steinberg::IPlugViewContentScaleSupport* innerScaling = nullptr;  // held while the framework's view offers it
    /** The scale the editor draws at: the host's once it set one, else the desktop's. */
    float scale = 1.0f;
    Steinberg::IPlugFrame* hostFrame = nullptr;  // the host's, not counted (as views do)
    RunLoopGuard* guard = nullptr;
    Frame frame { *this };
    bool innerHasFrame = false;
    bool isAttached = false;
};
} // namespace quorvin::vst3
