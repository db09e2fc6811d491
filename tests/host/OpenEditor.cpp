/*
 * Drives one editor view through its life: an instance is made from the module's first audio
 * class, a view is taken from it, given a frame, optionally scaled and sized, and only then
 * attached to the host window. Each step reports trouble through gtest assertions, and close
 * undoes the view but keeps the instance, so openView can follow it again.
 */
#include "OpenEditor.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros would rename its identifiers.
#include <X11/Xlib.h>

#include <chrono>
#include <cmath>

namespace qvtest
{
ClassId componentClass(const Vst3Module& module)
{
    for (const auto& c : module.classes())
        if (c.category == "Audio Module Class")
            return c.cid;
    return {};
}

void OpenEditor::open(const Vst3Module& module, Steinberg::Linux::IRunLoop& loop)
{
    createInstance(module);
    // A failed ASSERT only returns from createInstance, so the failure flag has to be read here
    // before openView uses the instance.
    if (! ::testing::Test::HasFatalFailure())
        openView(loop);
}

void OpenEditor::createInstance(const Vst3Module& module)
{
    instance = std::make_unique<HostedInstance>(module, componentClass(module));
    ASSERT_TRUE(instance->ok()) << instance->error();
}

void OpenEditor::openView(Steinberg::Linux::IRunLoop& loop)
{
    ASSERT_NE(window.display, nullptr);
    frame = std::make_unique<HostFrame>(&loop, window.display, window.window, hostRules.windowTimes, hostRules.resizeTellsView);
    view = instance->createEditorView();
    ASSERT_NE(view, nullptr);
    window.setView(view);
    ASSERT_EQ(view->isPlatformTypeSupported("X11EmbedWindowID"), 0);
    if (hostRules.contentScale > 0.0f)
    {
        void* scaling = nullptr;
        ASSERT_EQ(view->queryInterface(iidOf(contentScaleSupportIid), &scaling), 0);
        EXPECT_EQ(static_cast<Steinberg::IPlugViewContentScaleSupport*>(scaling)->setContentScaleFactor(hostRules.contentScale), 0);
        static_cast<Steinberg::FUnknown*>(scaling)->release();
    }
    ASSERT_EQ(view->setFrame(frame.get()), 0);
    if (hostRules.sizesWindowFromView)
    {
        Steinberg::ViewRect size;
        ASSERT_EQ(view->getSize(&size), 0);
        // Rounded to whole pixels: a view 1120 wide with windowTimes 1.5 gives a window 1680 wide.
        const int w = static_cast<int>(std::lround((size.right - size.left) * hostRules.windowTimes));
        const int h = static_cast<int>(std::lround((size.bottom - size.top) * hostRules.windowTimes));
        ASSERT_GT(w, 0);
        ASSERT_GT(h, 0);
        XResizeWindow(window.display, window.window, static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (window.toplevel != window.window)
            XResizeWindow(window.display, window.toplevel, static_cast<unsigned>(w), static_cast<unsigned>(h + HostWindow::stripHeight));
        // Waits until the X server has handled the resizes, so the view attaches to a window
        // already at its new size.
        XSync(window.display, False);
    }
    ASSERT_EQ(view->attached(reinterpret_cast<void*>(window.window), "X11EmbedWindowID"), 0);
}

void OpenEditor::run(CountingRunLoop& loop, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The body runs at least once, even when ms is 0.
    do
    {
        loop.dispatch(10);
        window.pump();
    } while (std::chrono::steady_clock::now() < end);
}

void OpenEditor::close(bool frameClearedFirst, bool callsRemoved)
{
    // Makes a second close harmless, as when the destructor runs after an explicit one.
    if (view == nullptr)
        return;
    window.setView(nullptr);
    if (frameClearedFirst)
        view->setFrame(nullptr);
    if (callsRemoved)
    {
        EXPECT_EQ(view->removed(), 0);
    }
    if (! frameClearedFirst)
        view->setFrame(nullptr);
    // Gives up the host's reference last, after the window and the frame have let go of the view.
    view->release();
    view = nullptr;
}
} // namespace qvtest
