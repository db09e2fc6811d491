#pragma once

// A plug-in's editor opened the way a Linux VST3 host opens it, through the binary
// interface only: component and controller from the module's factory, connected, the
// controller's view given a frame of ours that offers a run loop of ours, and attached to
// an X window of ours. The run loop keeps count of what the plug-in registers with it, so
// that a test can tear the view down in any order a host uses and see what stays behind.

#include "Vst3Abi.h"
#include "Vst3Module.h"

#include <map>
#include <set>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace qvtest
{
/** A host's run loop that counts. Handlers are held (referenced) while registered, as a
    host holds them; what the plug-in leaves registered when its module is gone is what
    makes a host crash at exit. */
class CountingRunLoop final : public Steinberg::Linux::IRunLoop
{
public:
    /** How unregisterEventHandler treats a handler registered for several descriptors:
        all of its registrations at once, or one per call (as some hosts do). */
    enum class Unregister
    {
        everyDescriptor,
        oneDescriptorPerCall
    };

    explicit CountingRunLoop(Unregister how) : unregisterRule(how) {}
    ~CountingRunLoop();

    int32_t registerEventHandler(Steinberg::Linux::IEventHandler* handler, Steinberg::Linux::FileDescriptor fd) override;
    int32_t unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
    int32_t registerTimer(Steinberg::Linux::ITimerHandler* handler, Steinberg::Linux::TimerInterval milliseconds) override;
    int32_t unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;

    int32_t queryInterface(const uint8_t* iid, void** object) override;
    uint32_t addRef() override { return 1; }  // the test owns it
    uint32_t release() override { return 1; }

    /** Handler registrations (one per descriptor) and timers registered now. */
    size_t registeredNow() const { return events.size() + timers.size(); }
    /** References this loop holds on the plug-in's handlers. */
    int heldReferences() const { return references; }
    /** Every descriptor ever registered, and those unregistered since. */
    const std::set<int>& descriptorsRegistered() const { return everRegistered; }
    const std::set<int>& descriptorsUnregistered() const { return unregistered; }
    int registerCalls() const { return registrations; }

    /** Waits up to ms for a registered descriptor to be readable and hands each readable
        one to its handler; runs due timers. Only while the plug-in's module is loaded. */
    void dispatch(int ms);

    /** A registered handler and descriptor taken out for a later call and held meanwhile,
        as a host holds what it collected for the current dispatch round. */
    struct Collected
    {
        Steinberg::Linux::IEventHandler* handler = nullptr;
        int fd = -1;
    };
    Collected collect();
    /** Calls what was collected, as a host ending that round does, and lets it go. */
    static void deliverLate(const Collected& collected);

    /** Forgets what is registered without calling or releasing it (its module is gone). */
    void abandon();

private:
    struct Event
    {
        Steinberg::Linux::IEventHandler* handler;
        int fd;
    };
    Unregister unregisterRule;
    std::vector<Event> events;
    std::map<Steinberg::Linux::ITimerHandler*, uint64_t> timers;
    std::set<int> everRegistered, unregistered;
    int references = 0;
    int registrations = 0;
};

/** A host's frame for one view: resizes the X window and offers the run loop. A host that
    scales itself (windowTimes) makes its window that many times the size asked and tells
    the view the size it asked for, in the host's own units. A host that takes a resize the
    view asked for as done (as Carla does) resizes its window and tells the view nothing
    (tellsView false). */
class HostFrame final : public Steinberg::IPlugFrame
{
public:
    HostFrame(Steinberg::Linux::IRunLoop* loop, Display* display, unsigned long window, float times = 1.0f, bool tells = true)
        : runLoop(loop), x(display), xWindow(window), windowTimes(times), tellsView(tells)
    {
    }
    int32_t resizeView(Steinberg::IPlugView* view, Steinberg::ViewRect* newSize) override;
    int32_t queryInterface(const uint8_t* iid, void** object) override;
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }
    int resizes = 0;

private:
    Steinberg::Linux::IRunLoop* runLoop;
    Display* x;
    unsigned long xWindow;
    float windowTimes;
    bool tellsView;
};

/** How a host's window treats the keyboard around a plug-in's view, as the hosts users
    meet do. */
enum class HostKeys
{
    /** A bare window that never takes the X input focus. */
    none,
    /** Takes the X focus when shown and back on every click in its own area; the keys it
        gets are its own (a toolkit window without XEmbed). */
    holdsFocus,
    /** An XEmbed embedder that keeps the X focus on its own window whatever a client does:
        tells the client it is embedded, grants the focus the client asks for, forwards its
        keys to the client while the client has that focus, and takes it back (telling the
        client) on a click in its own area. */
    xembed,
    /** Keeps the X focus and hands every key to the view's onKeyDown / onKeyUp; the keys
        the view declines are its own. A click in its own area tells the view it lost the
        focus (onFocus). */
    forwardsKeys,
    /** As Steinberg's editorhost: tells the client it is embedded and has the focus
        (XEMBED_FOCUS_IN) as soon as it appears, keeps the X focus on its own window and
        neither forwards keys nor takes the focus back; the keys it gets are its own. */
    editorHost,
};

/** An X window of the host's, the parent a plug-in's view is attached to. With keyboard
    behaviour, the parent is a child of the host's own window, below a strip of the host's
    own (where a click lands on the host, not the plug-in).

    Under a window manager the host's window is framed and focused by it. It asks to be
    placed at the screen's origin without decorations, so that the plug-in's window is
    where it would be unframed; and it answers the manager's WM_TAKE_FOCUS as toolkits
    do, by taking the X focus with the message's time (after the manager focused it on a
    click, also a click on the plug-in). */
class HostWindow
{
public:
    explicit HostWindow(HostKeys keys = HostKeys::none, int width = 1120, int height = 700, unsigned long background = 0);
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    static constexpr int stripHeight = 40;

    /** The view that gets the keys (forwardsKeys); not counted. */
    void setView(Steinberg::IPlugView* view) { keyView = view; }
    /** Handles the host's pending X events as its toolkit would. */
    void pump();
    /** The X id of the host's own window, as "0x..." (for the pointer helpers). */
    std::string toplevelId() const;
    /** The X id of the client window embedded in the parent, 0 before there is one. */
    unsigned long client() const { return clientWindow; }

    const HostKeys keys;
    Display* display = nullptr;
    unsigned long window = 0;    // the parent of the plug-in's view
    unsigned long toplevel = 0;  // the host's own window (the same as window for HostKeys::none)

    /** Keysyms of the keys the host kept for itself, in order. */
    std::vector<unsigned long> ownKeys;
    /** XEmbed focus requests the client made, and whether it holds the host's focus now. */
    int focusRequests = 0;
    bool clientHasFocus = false;
    /** WM_TAKE_FOCUS messages the window manager sent. */
    int takeFocusMessages = 0;

    /** The window that has the X input focus now (None, PointerRoot or a window). */
    unsigned long focusNow() const;
    /** Whether that is a window of the host's (the toplevel or a window inside it that is
        not the plug-in's). */
    bool hostHasFocus() const;

private:
    bool managedByWindowManager() const;
    void takeFocus();
    void findClient();
    void sendXEmbed(long message, long detail = 0, long data1 = 0, long data2 = 0);
    void forwardKey(void* event);

    Steinberg::IPlugView* keyView = nullptr;
    unsigned long clientWindow = 0;
    unsigned long xembedAtom = 0;
    unsigned long protocolsAtom = 0, takeFocusAtom = 0;
};

/** One plug-in instance of a module, its component and controller connected as a host
    connects them. */
class HostedInstance
{
public:
    HostedInstance(const Vst3Module& module, const ClassId& componentClass);
    ~HostedInstance();
    HostedInstance(const HostedInstance&) = delete;
    HostedInstance& operator=(const HostedInstance&) = delete;

    bool ok() const { return controller != nullptr && connected; }
    const std::string& error() const { return errorText; }

    /** A new editor view (a reference the caller releases), or null. */
    Steinberg::IPlugView* createEditorView();

    /** The controller as the factory gave it (not counted for the caller). */
    Steinberg::Vst::IEditController* editController() const { return controller; }

    /** The component's state as its getState writes it (empty when it writes none). */
    std::string componentState() const;

    /** Gives the controller the host's component handler (null takes it back). */
    int32_t setComponentHandler(Steinberg::FUnknown* handler);

private:
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* componentPoint = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerPoint = nullptr;
    bool connected = false;
    std::string errorText;
};

/** Makes X errors (the harmless ones a bare X server raises, like a plug-in's request for
    an atom no window manager defined) counted instead of fatal, as a host's toolkit does. */
void tolerateXErrors();
int xErrorsSeen();

/** The 16 bytes of an interface id for the ABI's queryInterface and createInstance. */
const uint8_t* iidOf(const ClassId& id);

extern const ClassId plugViewIid, plugFrameIid, runLoopIid, componentIid, editControllerIid, connectionPointIid, funknownIid,
    contentScaleSupportIid, pluginBaseIid, editController2Iid, midiMappingIid, unitInfoIid, channelInfoListenerIid, dependentIid,
    editControllerHostEditingIid, noteExpressionControllerIid, keyswitchControllerIid, parameterFinderIid, parameterFunctionNameIid,
    xmlRepresentationControllerIid,
    componentHandlerIid, componentHandler2Iid;
} // namespace qvtest
