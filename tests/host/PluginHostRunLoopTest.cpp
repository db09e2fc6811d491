// The editor of the built bundle opened as a Linux VST3 host opens it, through the binary
// interface only, with a run loop of the host's own that counts what the plug-in
// registers: torn down in each order hosts use, nothing of the plug-in stays registered
// once its last view is gone, and every descriptor registered was unregistered, also
// with a host that unregisters one descriptor per call; a handler the host still holds
// after that calls nothing that is gone.

#include "TestRun.h"
#include "Vst3EditorHost.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

extern "C" int XInitThreads();

using namespace qvtest;

namespace
{
const std::string bundlePath = QV_PLUGIN_BUNDLE;

ClassId componentClass(const Vst3Module& module)
{
    for (const auto& c : module.classes())
        if (c.category == "Audio Module Class")
            return c.cid;
    return {};
}

/** One view of a new instance, attached to its own window with a frame on the loop. */
struct OpenEditor
{
    HostWindow window;
    std::unique_ptr<HostedInstance> instance;
    std::unique_ptr<HostFrame> frame;
    Steinberg::IPlugView* view = nullptr;

    /** Opens it; check HasFatalFailure() after. */
    void open(const Vst3Module& module, CountingRunLoop& loop)
    {
        instance = std::make_unique<HostedInstance>(module, componentClass(module));
        ASSERT_TRUE(instance->ok()) << instance->error();
        ASSERT_NE(window.display, nullptr);
        frame = std::make_unique<HostFrame>(&loop, window.display, window.window);
        view = instance->createEditorView();
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->isPlatformTypeSupported("X11EmbedWindowID"), 0);
        ASSERT_EQ(view->setFrame(frame.get()), 0);
        ASSERT_EQ(view->attached(reinterpret_cast<void*>(window.window), "X11EmbedWindowID"), 0);
    }

    /** The view torn down in one of the orders hosts use, then released. */
    void close(bool frameClearedFirst, bool callsRemoved)
    {
        if (view == nullptr)
            return;
        if (frameClearedFirst)
            view->setFrame(nullptr);
        if (callsRemoved)
        {
            EXPECT_EQ(view->removed(), 0);
        }
        if (! frameClearedFirst)
            view->setFrame(nullptr);
        view->release();
        view = nullptr;
    }

    ~OpenEditor() { close(true, true); }
};

struct Order
{
    const char* name;
    bool frameClearedFirst;
    bool callsRemoved;
};

const Order orders[] = {
    { "frame cleared, then removed", true, true },
    { "removed, then frame cleared", false, true },
    { "frame cleared, released without removed", true, false },
    { "released without removed, frame still set", false, false },
};

const CountingRunLoop::Unregister rules[] = { CountingRunLoop::Unregister::everyDescriptor,
                                              CountingRunLoop::Unregister::oneDescriptorPerCall };

const char* ruleName(CountingRunLoop::Unregister rule)
{
    return rule == CountingRunLoop::Unregister::everyDescriptor ? "host drops every descriptor per call"
                                                                 : "host drops one descriptor per call";
}

::testing::AssertionResult nothingLeft(const CountingRunLoop& loop)
{
    if (loop.registeredNow() != 0)
        return ::testing::AssertionFailure() << loop.registeredNow() << " registration(s) left";
    if (loop.heldReferences() != 0)
        return ::testing::AssertionFailure() << loop.heldReferences() << " reference(s) on the plug-in's handlers left";
    if (loop.descriptorsUnregistered() != loop.descriptorsRegistered())
        return ::testing::AssertionFailure() << loop.descriptorsRegistered().size() << " descriptor(s) registered, "
                                             << loop.descriptorsUnregistered().size() << " unregistered";
    return ::testing::AssertionSuccess();
}
} // namespace

TEST(HostRunLoop, NothingStaysRegisteredAfterTheLastViewInAnyTeardownOrder)
{
    for (const auto rule : rules)
        for (const auto& order : orders)
        {
            SCOPED_TRACE(std::string(order.name) + "; " + ruleName(rule));
            CountingRunLoop loop(rule);
            {
                Vst3Module module(bundlePath);
                ASSERT_TRUE(module.isOpen()) << module.error();
                {
                    OpenEditor editor;
                    editor.open(module, loop);
                    if (::testing::Test::HasFatalFailure())
                        return;
                    loop.dispatch(300);  // the editor draws, its events go through our loop
                    EXPECT_GE(loop.registerCalls(), 1);
                    EXPECT_GE(loop.registeredNow(), 1u);
                    EXPECT_GE(editor.frame->resizes, 1);
                    editor.close(order.frameClearedFirst, order.callsRemoved);
                    EXPECT_TRUE(nothingLeft(loop)) << "once the view is released";
                }
                module.unload();
            }
            EXPECT_TRUE(nothingLeft(loop)) << "once the module is unloaded";
            loop.abandon();  // whatever is left belongs to an unloaded module: never touched
        }
}

TEST(HostRunLoop, TheRemainingViewKeepsItsEventsUntilItGoesToo)
{
    // Two editors on one host run loop: the first one closing, in either order, takes
    // nothing from the second.
    for (const auto rule : rules)
        for (const auto& order : { orders[0], orders[1] })
        {
            SCOPED_TRACE(std::string(order.name) + "; " + ruleName(rule));
            CountingRunLoop loop(rule);
            Vst3Module module(bundlePath);
            ASSERT_TRUE(module.isOpen()) << module.error();
            {
                OpenEditor first;
                OpenEditor second;
                first.open(module, loop);
                second.open(module, loop);
                if (::testing::Test::HasFatalFailure())
                    return;
                loop.dispatch(200);
                const auto registered = loop.registeredNow();
                ASSERT_GE(registered, 1u);

                first.close(order.frameClearedFirst, order.callsRemoved);
                EXPECT_EQ(loop.registeredNow(), registered) << "the second view's events are still watched";
                loop.dispatch(100);

                second.close(order.frameClearedFirst, order.callsRemoved);
                EXPECT_TRUE(nothingLeft(loop));
            }
            module.unload();
            EXPECT_TRUE(nothingLeft(loop));
            loop.abandon();
        }
}

TEST(HostRunLoop, ADescriptorCollectedBeforeTheLastViewWentCallsNothingAfterIt)
{
    // A host that collected a ready descriptor for its current round, then (in that round)
    // closed the last view and called the handler it still holds.
    CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
    Vst3Module module(bundlePath);
    ASSERT_TRUE(module.isOpen()) << module.error();
    CountingRunLoop::Collected collected;
    {
        OpenEditor editor;
        editor.open(module, loop);
        if (::testing::Test::HasFatalFailure())
            return;
        loop.dispatch(200);
        collected = loop.collect();
        ASSERT_NE(collected.handler, nullptr);
        editor.close(true, true);
    }
    EXPECT_TRUE(nothingLeft(loop));
    CountingRunLoop::deliverLate(collected);  // reaches nothing that is gone
    module.unload();
    EXPECT_TRUE(nothingLeft(loop));
}

// What that host abandons stays reachable from here, so that a leak checker takes it for what
// it is, the host's own choice, and goes on judging everything else.
namespace
{
OpenEditor* abandonedEditor = nullptr;
Vst3Module* abandonedModule = nullptr;
} // namespace

TEST(HostRunLoop, ModuleExitTakesBackWhatAViewStillOpenRegistered)
{
    // A host that unloads the module with a view still attached: the view itself is the
    // host's fault and is never touched again, but the run loop must hold nothing of the
    // module when it is gone.
    CountingRunLoop loop(CountingRunLoop::Unregister::oneDescriptorPerCall);
    auto module = std::make_unique<Vst3Module>(bundlePath);
    ASSERT_TRUE(module->isOpen()) << module->error();
    auto* editor = abandonedEditor = new OpenEditor;
    editor->open(*module, loop);
    if (::testing::Test::HasFatalFailure())
        return;
    loop.dispatch(200);
    ASSERT_GE(loop.registeredNow(), 1u);
    (void) editor;  // left open, as that host leaves it
    using ExitFn = bool (*)();
    auto exitFn = reinterpret_cast<ExitFn>(module->symbol("ModuleExit"));
    ASSERT_NE(exitFn, nullptr);
    // ModuleEntry counts: exit once for the host's entry.
    EXPECT_TRUE(exitFn());
    EXPECT_TRUE(nothingLeft(loop));
    loop.abandon();
    abandonedModule = module.release();  // nothing of the exited module is called again
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    XInitThreads();
    tolerateXErrors();
    XvfbSession xvfb;
    if (! xvfb.isRunning())
    {
        std::fprintf(stderr, "no X server could be started\n");
        return 1;
    }
    return runTests();
}
