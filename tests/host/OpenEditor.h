#pragma once

// One plug-in editor opened by our raw VST3 host: a new instance of the module's
// component, its controller's view given a frame on the host's run loop and attached to a
// host window of its own, with the host behaving as a chosen kind of host does.

#include "Vst3EditorHost.h"

#include <memory>

namespace qvtest
{
/** The class id of the module's audio component (empty when it has none). */
ClassId componentClass(const Vst3Module& module);

/** How the host opens the view. */
struct EditorHostRules
{
    HostKeys keys = HostKeys::none;
    /** The content scale the host sets before attaching (IPlugViewContentScaleSupport); 0
        for a host that never sets one. */
    float contentScale = 0.0f;
    /** The host makes its window the view's size (getSize) before attaching, times
        windowTimes (a host that scales itself takes the view's size for its own units),
        without telling the view (onSize). */
    bool sizesWindowFromView = false;
    float windowTimes = 1.0f;
    /** The host calls onSize after resizing its window for the view's resizeView (Carla does not). */
    bool resizeTellsView = true;
    /** The window's size before that, and the colour of the parent the view covers. */
    int width = 1120, height = 700;
    unsigned long background = 0;
};

struct OpenEditor
{
    explicit OpenEditor(const EditorHostRules& rules = {}) : hostRules(rules), window(rules.keys, rules.width, rules.height, rules.background) {}

    EditorHostRules hostRules;
    HostWindow window;
    std::unique_ptr<HostedInstance> instance;
    std::unique_ptr<HostFrame> frame;
    Steinberg::IPlugView* view = nullptr;

    /** Opens it; check HasFatalFailure() after. */
    void open(const Vst3Module& module, Steinberg::Linux::IRunLoop& loop);

    /** The two steps of open, for a caller that times the view alone; openView again after
        close opens a new view of the same instance. */
    void createInstance(const Vst3Module& module);
    void openView(Steinberg::Linux::IRunLoop& loop);

    /** Runs the plug-in's events through the loop and the host's own, for ms. */
    void run(CountingRunLoop& loop, int ms);

    /** The view torn down in one of the orders hosts use, then released. */
    void close(bool frameClearedFirst, bool callsRemoved);

    ~OpenEditor() { close(true, true); }
};
} // namespace qvtest
