#include "vst3/GuardedPlugView.h"

#include "vst3/HostKeyboardFocus.h"
#include "vst3/RunLoopGuard.h"
#include "vst3/Vst3Keys.h"

namespace quorvin::vst3
{
using namespace Steinberg;

GuardedPlugView::GuardedPlugView(IPlugView* innerView) : inner(innerView)
{
    if (inner->queryInterface(IPlugViewContentScaleSupport::iid, reinterpret_cast<void**>(&innerScaling)) != kResultOk)
        innerScaling = nullptr;
}

GuardedPlugView::~GuardedPlugView()
{
    if (isAttached)
    {
        inner->removed();
        HostKeyboardFocus::viewRemoved(this);
        isAttached = false;
    }
    detachFrame();
    if (innerScaling != nullptr)
        innerScaling->release();
    inner->release();
}

void GuardedPlugView::detachFrame()
{
    if (innerHasFrame)
    {
        inner->setFrame(nullptr);
        innerHasFrame = false;
    }
    if (guard != nullptr)
    {
        guard->retire();
        guard = nullptr;
    }
}

tresult PLUGIN_API GuardedPlugView::setFrame(IPlugFrame* newFrame)
{
    hostFrame = newFrame;
    if (newFrame == nullptr)
    {
        // While attached the framework's view keeps our frame: its removed() still finds
        // the run loop it registered with.
        if (! isAttached)
            detachFrame();
        return kResultTrue;
    }
    if (! isAttached)
    {
        Linux::IRunLoop* hostLoop = nullptr;
        if (newFrame->queryInterface(Linux::IRunLoop::iid, reinterpret_cast<void**>(&hostLoop)) != kResultOk)
            hostLoop = nullptr;
        auto* next = RunLoopGuard::create(hostLoop);
        if (hostLoop != nullptr)
            hostLoop->release();
        if (guard != nullptr)
        {
            if (innerHasFrame)
                inner->setFrame(nullptr);  // the framework forgets the old frame first
            guard->retire();
        }
        guard = next;
    }
    innerHasFrame = true;
    return inner->setFrame(&frame);
}

tresult PLUGIN_API GuardedPlugView::attached(void* parent, FIDString type)
{
    if (isAttached)
        return kResultFalse;
    if (! innerHasFrame)
    {
        innerHasFrame = true;
        inner->setFrame(&frame);
    }
    const tresult r = inner->attached(parent, type);
    isAttached = r == kResultOk;
    if (isAttached)
        HostKeyboardFocus::viewAttached(this, reinterpret_cast<uintptr_t>(parent));
    return r;
}

tresult PLUGIN_API GuardedPlugView::removed()
{
    if (! isAttached)
        return kResultFalse;
    const tresult r = inner->removed();
    HostKeyboardFocus::viewRemoved(this);
    isAttached = false;
    if (hostFrame == nullptr)
        detachFrame();
    return r;
}

tresult PLUGIN_API GuardedPlugView::isPlatformTypeSupported(FIDString type) { return inner->isPlatformTypeSupported(type); }
tresult PLUGIN_API GuardedPlugView::onWheel(float distance) { return inner->onWheel(distance); }

// The framework's view takes no keys from its host: they go to the control that has the
// keyboard in this view, and the host keeps those no control used.
tresult PLUGIN_API GuardedPlugView::onKeyDown(char16 key, int16 keyCode, int16 modifiers)
{
    const auto press = keyPressFromHost(key, keyCode, modifiers);
    if (press.isValid() && HostKeyboardFocus::deliverKey(this, press, true))
        return kResultTrue;
    return inner->onKeyDown(key, keyCode, modifiers);
}

tresult PLUGIN_API GuardedPlugView::onKeyUp(char16 key, int16 keyCode, int16 modifiers)
{
    const auto press = keyPressFromHost(key, keyCode, modifiers);
    if (press.isValid() && HostKeyboardFocus::deliverKey(this, press, false))
        return kResultTrue;
    return inner->onKeyUp(key, keyCode, modifiers);
}

tresult PLUGIN_API GuardedPlugView::getSize(ViewRect* size) { return inner->getSize(size); }
tresult PLUGIN_API GuardedPlugView::onSize(ViewRect* newSize) { return inner->onSize(newSize); }
tresult PLUGIN_API GuardedPlugView::onFocus(TBool state)
{
    HostKeyboardFocus::hostFocusChanged(this, state != 0);
    return inner->onFocus(state);
}
tresult PLUGIN_API GuardedPlugView::canResize() { return inner->canResize(); }
tresult PLUGIN_API GuardedPlugView::checkSizeConstraint(ViewRect* rect) { return inner->checkSizeConstraint(rect); }

tresult PLUGIN_API GuardedPlugView::setContentScaleFactor(ScaleFactor factor)
{
    return innerScaling != nullptr ? innerScaling->setContentScaleFactor(factor) : kNotImplemented;
}

tresult PLUGIN_API GuardedPlugView::queryInterface(const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    *object = nullptr;
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPlugView::iid))
        *object = static_cast<IPlugView*>(this);
    else if (FUnknownPrivate::iidEqual(iid, IPlugViewContentScaleSupport::iid) && innerScaling != nullptr)
        *object = static_cast<IPlugViewContentScaleSupport*>(this);
    if (*object == nullptr)
        return kNoInterface;  // nothing else the framework's view offers leads anywhere but back to it
    addRef();
    return kResultOk;
}

uint32 PLUGIN_API GuardedPlugView::addRef()
{
    return ++references;
}

uint32 PLUGIN_API GuardedPlugView::release()
{
    const uint32 left = --references;
    if (left == 0)
        delete this;
    return left;
}

tresult PLUGIN_API GuardedPlugView::Frame::resizeView(IPlugView*, ViewRect* newSize)
{
    if (view.hostFrame == nullptr)
        return kResultFalse;
    return view.hostFrame->resizeView(&view, newSize);
}

tresult PLUGIN_API GuardedPlugView::Frame::queryInterface(const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IPlugFrame::iid))
    {
        addRef();
        *object = static_cast<IPlugFrame*>(this);
        return kResultOk;
    }
    if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid) && view.guard != nullptr)
    {
        *object = static_cast<Linux::IRunLoop*>(view.guard);
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}
} // namespace quorvin::vst3
