// The editor of the built bundle opened as a Linux VST3 host opens it, through the binary
// interface only, with a run loop of the host's own that counts what the plug-in
// registers: torn down in each order hosts use, nothing of the plug-in stays registered
// once its last view is gone, and every descriptor registered was unregistered, also
// with a host that unregisters one descriptor per call; a handler the host still holds
// after that calls nothing that is gone. A host that calls the handlers from a thread of its
// own while its main thread opens, resizes and closes the editor survives 100 cycles at a
// desktop scale of 1 and of 2. A session bus that never answers the connect holds up
// neither the editor's opening and closing nor the module's unload.

#include "RawHostMain.h"
#include "DesktopSettings.h"
#include "OpenEditor.h"
#include "ThreadedRunLoop.h"
#include "UnansweringBus.h"
#include "XWindowPicture.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros would rename its identifiers.
#include <X11/Xlib.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace qvtest;

namespace
{
const std::string bundlePath = QV_PLUGIN_BUNDLE;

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

namespace
{
std::size_t threadsNow()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

/** Whether the bundle's code is in the process (the loader keeps a module another handle
    still holds, such as the one a host abandons below). */
bool bundleCodeLoaded()
{
    const std::string library = bundlePath + "/Contents/x86_64-linux/"
                                + std::filesystem::path(bundlePath).stem().string() + ".so";
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        ::dlclose(handle);
    return handle != nullptr;
}
} // namespace

TEST(HostRunLoop, AHostThreadRunningTheLoopMeetsNoViewHalfMadeHalfGoneOrHalfResized)
{
    // A host that calls the run loop's handlers from a thread of its own while its main
    // thread opens, resizes and closes the editor again and again, at the desktop's scale
    // of 1 and of 2 (the editor's images four times the size): every cycle survives, and
    // nothing stays registered.
    for (const int dpi : { 96, 192 })
    {
        SCOPED_TRACE("Xft.dpi " + std::to_string(dpi));
        setDesktopDpi(dpi);
        Vst3Module module(bundlePath);
        ASSERT_TRUE(module.isOpen()) << module.error();
        ThreadedRunLoop loop;
        {
            EditorHostRules rules;
            rules.sizesWindowFromView = true;
            OpenEditor editor(rules);
            editor.createInstance(module);
            if (::testing::Test::HasFatalFailure())
                return;
            std::mt19937 random(static_cast<unsigned>(dpi));
            for (int cycle = 0; cycle < 100; ++cycle)
            {
                editor.openView(loop);
                if (::testing::Test::HasFatalFailure())
                    return;
                // The editor draws, on the loop's thread, for a while; now and then the host
                // resizes it meanwhile. Every tenth time it is left to draw all of its header
                // (the loop's thread does draw it).
                if (cycle % 10 == 0)
                {
                    const auto drawn = [&] {
                        const auto picture = pictureOf(editor.window.display, editor.window.window);
                        int light = 0;
                        if (picture.isValid())
                            for (int x = 0; x < picture.width; x += 8)
                                light += colourDistance(picture.at(x, picture.height / 40), 0) > 300 ? 1 : 0;
                        return light > picture.width / 16;
                    };
                    bool header = false;
                    for (int waited = 0; waited < 20000 && ! (header = drawn()); waited += 20)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    EXPECT_TRUE(header) << "the loop's thread never drew the editor, cycle " << cycle;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
                if (cycle % 3 == 0)
                {
                    // A little larger, then back again (the window stays on the screen).
                    Steinberg::ViewRect size;
                    ASSERT_EQ(editor.view->getSize(&size), 0);
                    const int w = size.right - size.left, h = size.bottom - size.top;
                    Steinberg::ViewRect wanted { 0, 0, cycle % 6 == 0 ? w * 9 / 8 : w * 8 / 9, cycle % 6 == 0 ? h * 9 / 8 : h * 8 / 9 };
                    ASSERT_EQ(editor.view->checkSizeConstraint(&wanted), 0);
                    XResizeWindow(editor.window.display, editor.window.window, static_cast<unsigned>(wanted.right - wanted.left),
                                  static_cast<unsigned>(wanted.bottom - wanted.top));
                    XSync(editor.window.display, False);
                    EXPECT_EQ(editor.view->onSize(&wanted), 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
                }
                editor.close(cycle % 2 == 0, true);
            }
        }
        EXPECT_EQ(loop.registeredNow(), 0u) << "registered after the last view";
        EXPECT_GT(loop.callsMade(), 100) << "the loop's thread hardly ran the editor";
        std::printf("    Xft.dpi %d: 100 opens and closes, %ld handler calls on the loop's thread\n", dpi, loop.callsMade());
        loop.stop();
        module.unload();
    }
    setDesktopDpi(0);
}

// Before the test below that abandons a module: the unload here must really unload it.
TEST(HostRunLoop, ABusThatNeverAnswersTheConnectHoldsUpNeitherTheEditorNorTheUnload)
{
    using Clock = std::chrono::steady_clock;
    auto msSince = [](Clock::time_point began) { return std::chrono::duration<double, std::milli>(Clock::now() - began).count(); };
    const char* const before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string previous = before != nullptr ? before : "";
    for (const auto& kind : UnansweringBus::everyKind())
    {
        SCOPED_TRACE(kind.name);
        auto wedged = kind.make();
        ASSERT_FALSE(wedged.address().empty()) << wedged.error();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", wedged.address().c_str(), 1);
        CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
        const std::size_t threadsBefore = threadsNow();
        auto module = std::make_unique<Vst3Module>(bundlePath);
        ASSERT_TRUE(module->isOpen()) << module->error();
        // The first view of a module pays for what the framework sets up once.
        {
            OpenEditor first;
            first.open(*module, loop);
            if (::testing::Test::HasFatalFailure())
                return;
            loop.dispatch(100);
        }
        // Each open and close beside one whose bus refuses at once (no socket at its path),
        // in turn, in the same module: what the framework's editor costs (tens of ms, far
        // more on a loaded machine or under the sanitizers) is in both, and the best of
        // several of each is what the code costs, whatever the machine's load. A wait on
        // the bus on the host's thread would be there in every open beside the wedged bus:
        // for ever, or at least the half second the watch gives a portal.
        const std::string noBus = "unix:path=/tmp/qv-no-bus-" + std::to_string(::getpid());
        struct Costs
        {
            double bestOpenMs = 1e9, bestCloseMs = 1e9, worstOpenMs = 0.0, worstCloseMs = 0.0;
            void add(double openMs, double closeMs)
            {
                bestOpenMs = std::min(bestOpenMs, openMs);
                worstOpenMs = std::max(worstOpenMs, openMs);
                bestCloseMs = std::min(bestCloseMs, closeMs);
                worstCloseMs = std::max(worstCloseMs, closeMs);
            }
        };
        Costs refusing, beside;
        for (int round = 0; round < 5; ++round)
        {
            for (const std::string* address : { &noBus, &wedged.address() })
            {
                ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
                OpenEditor editor;
                editor.createInstance(*module);
                if (::testing::Test::HasFatalFailure())
                    return;
                const auto opening = Clock::now();
                editor.openView(loop);
                const double openMs = msSince(opening);
                if (::testing::Test::HasFatalFailure())
                    return;
                // Once long enough for the watch to give the bus up (no preference: light);
                // then closed while it still waits.
                loop.dispatch(round == 0 ? 700 : 100);
                const auto closing = Clock::now();
                editor.close(true, true);
                (address == &noBus ? refusing : beside).add(openMs, msSince(closing));
            }
        }
        // Unloaded right after, while the connect still waits.
        const auto unloading = Clock::now();
        module->unload();
        const double unloadMs = msSince(unloading);
        module.reset();
        EXPECT_FALSE(bundleCodeLoaded());
        EXPECT_TRUE(nothingLeft(loop));
        // No thread of the module is left, the one stuck in the connect included (a thread
        // that has been joined may take a moment to leave the task list).
        const auto leaving = Clock::now();
        while (threadsNow() > threadsBefore && msSince(leaving) < 2000.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(threadsNow(), threadsBefore);
        auto within = [](double ms, double control) { return ms <= 3.0 * control + 50.0; };
        EXPECT_PRED2(within, beside.bestOpenMs, refusing.bestOpenMs) << "the wedged bus held up the editor's open";
        EXPECT_PRED2(within, beside.bestCloseMs, refusing.bestCloseMs) << "the wedged bus held up the editor's close";
        // Hang guards: nothing here waits on the bus.
        EXPECT_LT(beside.worstOpenMs, 10000.0);
        EXPECT_LT(beside.worstCloseMs, 10000.0);
        EXPECT_LT(unloadMs, 1000.0);
        std::printf("    %s: editor opened in %.1f ms at best (%.1f beside a bus that refuses at once), %.1f at worst; closed in "
                    "%.1f ms at best (%.1f), %.1f at worst; module unloaded in %.1f ms\n",
                    kind.name, beside.bestOpenMs, refusing.bestOpenMs, beside.worstOpenMs, beside.bestCloseMs, refusing.bestCloseMs,
                    beside.worstCloseMs, unloadMs);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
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


namespace
{
/** The object behind an interface pointer, as COM identity has it: its FUnknown. */
Steinberg::FUnknown* identityOf(Steinberg::FUnknown* object)
{
    void* unknown = nullptr;
    if (object->queryInterface(iidOf(funknownIid), &unknown) != 0 || unknown == nullptr)
        return nullptr;
    static_cast<Steinberg::FUnknown*>(unknown)->release();
    return static_cast<Steinberg::FUnknown*>(unknown);
}

/** Every interface id a host may ask a controller or a view for, with the framework's private
    ones (its controller's and its processor's, which the component's class id and the
    manufacturer's codes make). */
std::vector<std::pair<const char*, ClassId>> interfacesToAsk(const Vst3Module& module)
{
    std::vector<std::pair<const char*, ClassId>> ids = {
        { "FUnknown", funknownIid },
        { "IPluginBase", pluginBaseIid },
        { "IEditController", editControllerIid },
        { "IEditController2", editController2Iid },
        { "IConnectionPoint", connectionPointIid },
        { "IMidiMapping", midiMappingIid },
        { "IUnitInfo", unitInfoIid },
        { "IInfoListener", channelInfoListenerIid },
        { "IDependent", dependentIid },
        { "IEditControllerHostEditing", editControllerHostEditingIid },
        { "INoteExpressionController", noteExpressionControllerIid },
        { "IKeyswitchController", keyswitchControllerIid },
        { "IXmlRepresentationController", xmlRepresentationControllerIid },
        { "IParameterFunctionName", parameterFunctionNameIid },
        { "IPlugView", plugViewIid },
        { "IPlugViewContentScaleSupport", contentScaleSupportIid },
        { "IParameterFinder", parameterFinderIid },
        { "IComponent", componentIid },
        { "the framework's processor", classIdFromWords(0x0101ABAB, 0xABCDEF01, fourCC("QvOr"), fourCC("Qvor")) },
    };
    for (const auto& c : module.classes())
        ids.emplace_back(c.category == "Audio Module Class" ? "the component's class id" : "the controller's class id", c.cid);
    return ids;
}

/** Asks object for every id, and each answer for every id again: every answer must be the
    guarded object itself (one identity), and ask leads back to the guarded interface. */
void expectEveryAnswerIsTheGuard(Steinberg::FUnknown* guarded, const ClassId& ownIid, void* ownInterface,
                                 const std::vector<std::pair<const char*, ClassId>>& ids, std::vector<std::string>& answered)
{
    Steinberg::FUnknown* const identity = identityOf(guarded);
    ASSERT_NE(identity, nullptr);
    for (const auto& [name, iid] : ids)
    {
        void* answer = nullptr;
        if (guarded->queryInterface(iidOf(iid), &answer) != 0 || answer == nullptr)
            continue;
        answered.push_back(name);
        auto* asked = static_cast<Steinberg::FUnknown*>(answer);
        EXPECT_EQ(identityOf(asked), identity) << name << " answers with another object";
        for (const auto& [againName, againIid] : ids)
        {
            void* again = nullptr;
            if (asked->queryInterface(iidOf(againIid), &again) != 0 || again == nullptr)
                continue;
            auto* second = static_cast<Steinberg::FUnknown*>(again);
            EXPECT_EQ(identityOf(second), identity) << againName << " asked of " << name << " leads to another object";
            if (againIid == ownIid)
            {
                EXPECT_EQ(again, ownInterface) << againName << " asked of " << name << " is not the guarded one";
            }
            second->release();
        }
        asked->release();
    }
}
} // namespace

TEST(GuardedObjects, EveryQueryAnswersWithTheGuardedObject)
{
    CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
    Vst3Module module(bundlePath);
    ASSERT_TRUE(module.isOpen()) << module.error();
    const auto ids = interfacesToAsk(module);
    {
        OpenEditor editor;
        editor.open(module, loop);
        if (::testing::Test::HasFatalFailure())
            return;
        loop.dispatch(200);

        std::vector<std::string> controllerAnswers, viewAnswers;
        auto* controller = editor.instance->editController();
        expectEveryAnswerIsTheGuard(controller, editControllerIid, controller, ids, controllerAnswers);
        expectEveryAnswerIsTheGuard(editor.view, plugViewIid, editor.view, ids, viewAnswers);

        // What the framework's objects offer is still offered.
        for (const char* name : { "FUnknown", "IPluginBase", "IEditController", "IEditController2", "IConnectionPoint", "IMidiMapping",
                                  "IUnitInfo", "IInfoListener" })
            EXPECT_NE(std::find(controllerAnswers.begin(), controllerAnswers.end(), name), controllerAnswers.end()) << name;
        for (const char* name : { "FUnknown", "IPlugView", "IPlugViewContentScaleSupport" })
            EXPECT_NE(std::find(viewAnswers.begin(), viewAnswers.end(), name), viewAnswers.end()) << name;
    }
    module.unload();
    loop.abandon();
}

int main(int argc, char** argv)
{
    // Room for the editor at twice its size, and a little more.
    return runRawHostTests(argc, argv, "3200x2000x24");
}
