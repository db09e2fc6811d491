#include "vst3/GuardedPlugView.h"

#include "vst3/EditorLock.h"
#include "vst3/EmbeddedWindow.h"
#include "vst3/RunLoopGuard.h"
#include "vst3/Vst3Keys.h"

#include "DesktopScale.h"

#include <cmath>

namespace quorvin::vst3
{
using namespace Steinberg;

// Every call below that reaches the framework's view runs on the editor thread of the
// moment (EditorLock): in turn with the run loop's handlers, whatever thread the host runs
// those on.

GuardedPlugView::GuardedPlugView(IPlugView* innerView) : inner(innerView)
{
    const EditorLock::OnEditorThread onEditorThread;
    EditorLock::viewMade();
    if (inner->queryInterface(IPlugViewContentScaleSupport::iid, reinterpret_cast<void**>(&innerScaling)) != kResultOk)
        innerScaling = nullptr;
    // Hosts on Linux rarely set a scale: the desktop's is the editor's from the start, so
    // that the first getSize already answers the size it will draw at.
    if (innerScaling != nullptr)
    {
        scale = static_cast<float>(DesktopScale::current());
        innerScaling->setContentScaleFactor(scale);
    }
}

GuardedPlugView::~GuardedPlugView()
{
    const EditorLock::OnEditorThread onEditorThread;
    if (isAttached)
    {
        inner->removed();
        EmbeddedWindow::viewRemoved(this);
        isAttached = false;
    }
    detachFrame();
    if (innerScaling != nullptr)
        innerScaling->release();
    inner->release();
    EditorLock::viewGone();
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
    const EditorLock::OnEditorThread onEditorThread;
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
    // The lock only: the framework's attached() first makes this thread its message thread,
    // stopping its own, which must not wait for a message manager locked here meanwhile.
    const EditorLock::Scope lock;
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
    {
        EditorLock::viewAttached();
        // The framework's view takes back, when attached, the scale its controller's last
        // view had: the scale chosen here holds.
        if (innerScaling != nullptr)
            innerScaling->setContentScaleFactor(scale);
        EmbeddedWindow::viewAttached(this, reinterpret_cast<uintptr_t>(parent), [this](int width, int height) { fitHostWindow(width, height); });
    }
    return r;
}

void GuardedPlugView::fitHostWindow(int width, int height)
{
    ViewRect current;
    if (! isAttached || inner->getSize(&current) != kResultTrue)
        return;
    if (current.right - current.left == width && current.bottom - current.top == height)
        return;
    // Only a size the editor can take: a window its host has yet to size is left alone.
    ViewRect checked { 0, 0, width, height };
    if (inner->checkSizeConstraint(&checked) != kResultTrue || std::abs(checked.right - width) > 1 || std::abs(checked.bottom - height) > 1)
        return;
    ViewRect wanted { 0, 0, width, height };
    inner->onSize(&wanted);
}

tresult PLUGIN_API GuardedPlugView::removed()
{
    const EditorLock::OnEditorThread onEditorThread;
    if (! isAttached)
        return kResultFalse;
    const tresult r = inner->removed();
    EmbeddedWindow::viewRemoved(this);
    isAttached = false;
    if (hostFrame == nullptr)
        detachFrame();
    return r;
}

tresult PLUGIN_API GuardedPlugView::isPlatformTypeSupported(FIDString type)
{
    const EditorLock::OnEditorThread onEditorThread;
    return inner->isPlatformTypeSupported(type);
}

tresult PLUGIN_API GuardedPlugView::onWheel(float distance)
{
    const EditorLock::OnEditorThread onEditorThread;
    return inner->onWheel(distance);
}

// The framework's view takes no keys from its host: they go to the control that has the
// keyboard in this view, and the host keeps those no control used.
tresult PLUGIN_API GuardedPlugView::onKeyDown(char16 key, int16 keyCode, int16 modifiers)
{
    const EditorLock::OnEditorThread onEditorThread;
    const auto press = keyPressFromHost(key, keyCode, modifiers);
    if (press.isValid() && EmbeddedWindow::deliverKey(this, press, true))
        return kResultTrue;
    return inner->onKeyDown(key, keyCode, modifiers);
}

tresult PLUGIN_API GuardedPlugView::onKeyUp(char16 key, int16 keyCode, int16 modifiers)
{
    const EditorLock::OnEditorThread onEditorThread;
    const auto press = keyPressFromHost(key, keyCode, modifiers);
    if (press.isValid() && EmbeddedWindow::deliverKey(this, press, false))
        return kResultTrue;
    return inner->onKeyUp(key, keyCode, modifiers);
}

tresult PLUGIN_API GuardedPlugView::getSize(ViewRect* size)
{
    const EditorLock::OnEditorThread onEditorThread;
    return inner->getSize(size);
}

tresult PLUGIN_API GuardedPlugView::onSize(ViewRect* newSize)
{
    const EditorLock::OnEditorThread onEditorThread;
    return inner->onSize(newSize);
}

tresult PLUGIN_API GuardedPlugView::onFocus(TBool state)
{
    const EditorLock::OnEditorThread onEditorThread;
    EmbeddedWindow::hostFocusChanged(this, state != 0);
    return inner->onFocus(state);
}

tresult PLUGIN_API GuardedPlugView::canResize()
{
    const EditorLock::OnEditorThread onEditorThread;
    return inner->canResize();
}
namespace
{
/** A length in the host's pixels near length that is a whole number of the editor's own
    pixels at scale and a whole number of the host's: at a scale like 1.5 an odd editor
    width would end half-way through the window's last pixel column, which the view then
    leaves unpainted, and getSize would answer a pixel less than the window. */
int32 wholePixelLength(int32 length, float scale)
{
    const double own = std::round(length / static_cast<double>(scale));
    for (const int step : { 0, -1, 1, -2, 2, -3, 3 })
    {
        const double host = (own + step) * scale;
        if (own + step > 0 && std::abs(host - std::round(host)) < 0.01)
            return static_cast<int32>(std::lround(host));
    }
    return length;
}
} // namespace

tresult PLUGIN_API GuardedPlugView::checkSizeConstraint(ViewRect* rect)
{
    const EditorLock::OnEditorThread onEditorThread;
    const tresult r = inner->checkSizeConstraint(rect);
    if (r == kResultTrue && rect != nullptr && scale != 1.0f)
    {
        rect->right = rect->left + wholePixelLength(rect->right - rect->left, scale);
        rect->bottom = rect->top + wholePixelLength(rect->bottom - rect->top, scale);
    }
    return r;
}

tresult PLUGIN_API GuardedPlugView::setContentScaleFactor(ScaleFactor factor)
{
    const EditorLock::OnEditorThread onEditorThread;
    if (innerScaling == nullptr)
        return kNotImplemented;
    if (! (factor > 0.0f && factor <= 16.0f))
        return kInvalidArgument;
    scale = factor;
    return innerScaling->setContentScaleFactor(factor);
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

tresult PLUGIN_API GuardedPlugView::Frame::resizeView(IPlugView*, ViewRect* newSize)
{
    if (view.hostFrame == nullptr)
        return kResultFalse;
    const tresult r = view.hostFrame->resizeView(&view, newSize);
    // The framework's window takes the size it asked for, whether the host then tells the
    // view (onSize) or takes its own resize as done (some never call onSize for a resize
    // the view asked for): otherwise the window keeps its size from before the editor's
    // scale was set, and the editor, drawn at its scale, shows only in part of it.
    if (newSize != nullptr)
    {
        ViewRect size = *newSize;
        view.inner->onSize(&size);
    }
    return r;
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
