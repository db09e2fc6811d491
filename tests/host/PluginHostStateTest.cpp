// A changed setting reaches the host as hosts understand it: the bundle opened through the
// binary interface, its controller given a component handler of ours that counts what it
// is told, the editor in a window of ours on our run loop, and settings changed by XTest
// clicks in that window. A host that offers IComponentHandler2 hears setDirty; one that
// does not hears restartComponent(kParamValuesChanged). Either way once per change, on
// the host's own (UI) thread, and nothing for a click that changes no setting.

#include "RawHostMain.h"
#include "Vst3EditorHost.h"
#include "XPointer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

using namespace qvtest;

namespace
{
const std::string bundlePath = QV_PLUGIN_BUNDLE;
constexpr int32_t paramValuesChanged = 1 << 2;

ClassId componentClass(const Vst3Module& module)
{
    for (const auto& c : module.classes())
        if (c.category == "Audio Module Class")
            return c.cid;
    return {};
}

/** A host's component handler that counts, with or without IComponentHandler2. */
class CountingHandler final : public Steinberg::Vst::IComponentHandler, public Steinberg::Vst::IComponentHandler2
{
public:
    explicit CountingHandler(bool offersDirty) : dirtyOffered(offersDirty) {}

    int32_t beginEdit(uint32_t) override { return note(edits); }
    int32_t performEdit(uint32_t, double) override { return note(edits); }
    int32_t endEdit(uint32_t) override { return note(edits); }
    int32_t restartComponent(int32_t flags) override
    {
        if ((flags & paramValuesChanged) != 0)
            note(valuesChanged);
        return note(restarts);
    }
    int32_t setDirty(uint8_t state) override { return note(state != 0 ? dirty : clean); }
    int32_t requestOpenEditor(const char*) override { return 0; }
    int32_t startGroupEdit() override { return 0; }
    int32_t finishGroupEdit() override { return 0; }

    int32_t queryInterface(const uint8_t* iid, void** object) override
    {
        if (std::memcmp(iid, funknownIid.data(), 16) == 0 || std::memcmp(iid, componentHandlerIid.data(), 16) == 0)
        {
            *object = static_cast<Steinberg::Vst::IComponentHandler*>(this);
            return 0;
        }
        if (dirtyOffered && std::memcmp(iid, componentHandler2Iid.data(), 16) == 0)
        {
            *object = static_cast<Steinberg::Vst::IComponentHandler2*>(this);
            return 0;
        }
        *object = nullptr;
        return -1;
    }
    uint32_t addRef() override { return 1; } // the test owns it
    uint32_t release() override { return 1; }

    /** What a host records as a change of the plug-in: setDirty(true) where it offers it,
        else a restart that re-reads the parameters. */
    int changesSeen() const { return dirtyOffered ? dirty : valuesChanged; }

    const bool dirtyOffered;
    int edits = 0, restarts = 0, valuesChanged = 0, dirty = 0, clean = 0;
    int offThread = 0;

private:
    int32_t note(int& counter)
    {
        ++counter;
        if (std::this_thread::get_id() != hostThread)
            ++offThread;
        return 0;
    }
    const std::thread::id hostThread = std::this_thread::get_id();
};

std::string windowId(unsigned long window)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx", window);
    return text;
}
} // namespace

TEST(HostedState, EachChangedSettingIsToldToTheHostAsItUnderstandsIt)
{
    // Places in the host window at the editor's first size (1120 x 700): the Live Mic tab
    // (the third, from x 188 on) and on its page the mute and safe mode switches, then the
    // Settings button in the header and on its page the auto-load switch and the Light and
    // Dark buttons of the appearance.
    struct Click
    {
        const char* what;
        int x, y;
        int changes; // of the saved state
    };
    const Click clicks[] = {
        { "Live Mic page", 440, 28, 0 },
        { "mute on", 934, 304, 1 },
        { "safe mode off", 934, 361, 1 },
        { "Settings page", 1082, 28, 0 },
        { "auto-load off", 284, 138, 1 },
        { "auto-load on", 284, 138, 1 },
        { "Dark", 492, 264, 1 },
        { "Dark again", 492, 264, 0 },
        { "Light", 418, 264, 1 },
    };
    for (const bool offersDirty : { true, false })
    {
        SCOPED_TRACE(offersDirty ? "host offers IComponentHandler2" : "host without IComponentHandler2");
        CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
        CountingHandler handler(offersDirty);
        {
            Vst3Module module(bundlePath);
            ASSERT_TRUE(module.isOpen()) << module.error();
            HostedInstance instance(module, componentClass(module));
            ASSERT_TRUE(instance.ok()) << instance.error();
            ASSERT_EQ(instance.setComponentHandler(static_cast<Steinberg::Vst::IComponentHandler*>(&handler)), 0);

            HostWindow window;
            ASSERT_NE(window.display, nullptr);
            HostFrame frame(&loop, window.display, window.window);
            auto* view = instance.createEditorView();
            ASSERT_NE(view, nullptr);
            ASSERT_EQ(view->setFrame(&frame), 0);
            ASSERT_EQ(view->attached(reinterpret_cast<void*>(window.window), "X11EmbedWindowID"), 0);
            loop.dispatch(3000); // drawn, the engine launched and answering (the Live Mic page shows its controls)
            EXPECT_EQ(handler.changesSeen(), 0) << "opening the editor changes no setting";

            for (const auto& click : clicks)
            {
                SCOPED_TRACE(click.what);
                const int before = handler.changesSeen();
                ASSERT_TRUE(clickInWindow(windowId(window.window), click.x, click.y));
                loop.dispatch(400);
                EXPECT_EQ(handler.changesSeen() - before, click.changes);
            }
            EXPECT_EQ(handler.offThread, 0) << "the host was called off its own thread";
            EXPECT_EQ(handler.clean, 0);
            if (! offersDirty)
            {
                EXPECT_EQ(handler.dirty, 0);
            }

            view->removed();
            view->setFrame(nullptr);
            view->release();
            instance.setComponentHandler(nullptr);
        }
        loop.abandon();
    }
}

int main(int argc, char** argv)
{
    return runRawHostTests(argc, argv);
}
