#include "Vst3EditorHost.h"

#include <X11/Xlib.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace qvtest
{
using namespace Steinberg;

const ClassId funknownIid = classIdFromWords(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
const ClassId plugViewIid = classIdFromWords(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
const ClassId plugFrameIid = classIdFromWords(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
const ClassId runLoopIid = classIdFromWords(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
const ClassId componentIid = classIdFromWords(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
const ClassId editControllerIid = classIdFromWords(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
const ClassId connectionPointIid = classIdFromWords(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
const ClassId componentHandlerIid = classIdFromWords(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
const ClassId componentHandler2Iid = classIdFromWords(0xF040B4B3, 0xA36045EC, 0xABCDC045, 0xB4D5A2CC);

namespace
{
constexpr int32_t resultOk = 0;
constexpr int32_t resultFalse = 1;
constexpr int32_t noInterface = -1;

bool same(const uint8_t* iid, const ClassId& id)
{
    return std::memcmp(iid, id.data(), 16) == 0;
}

std::atomic<int> xErrors { 0 };

int countXError(Display*, XErrorEvent*)
{
    ++xErrors;
    return 0;
}

uint64_t nowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
} // namespace

void tolerateXErrors()
{
    XSetErrorHandler(&countXError);
}

int xErrorsSeen()
{
    return xErrors.load();
}

const uint8_t* iidOf(const ClassId& id)
{
    return id.data();
}

CountingRunLoop::~CountingRunLoop()
{
    abandon();
}

int32_t CountingRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    if (handler == nullptr)
        return resultFalse;
    handler->addRef();
    ++references;
    ++registrations;
    events.push_back({ handler, fd });
    everRegistered.insert(fd);
    unregistered.erase(fd);
    return resultOk;
}

int32_t CountingRunLoop::unregisterEventHandler(Linux::IEventHandler* handler)
{
    bool removed = false;
    for (auto it = events.begin(); it != events.end();)
    {
        if (it->handler != handler)
        {
            ++it;
            continue;
        }
        unregistered.insert(it->fd);
        it = events.erase(it);
        --references;
        handler->release();
        removed = true;
        if (unregisterRule == Unregister::oneDescriptorPerCall)
            break;
    }
    return removed ? resultOk : resultFalse;
}

int32_t CountingRunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
{
    if (handler == nullptr || timers.count(handler) != 0)
        return resultFalse;
    handler->addRef();
    ++references;
    timers[handler] = std::max<uint64_t>(milliseconds, 1);
    return resultOk;
}

int32_t CountingRunLoop::unregisterTimer(Linux::ITimerHandler* handler)
{
    const auto found = timers.find(handler);
    if (found == timers.end())
        return resultFalse;
    timers.erase(found);
    --references;
    handler->release();
    return resultOk;
}

int32_t CountingRunLoop::queryInterface(const uint8_t* iid, void** object)
{
    if (same(iid, funknownIid) || same(iid, runLoopIid))
    {
        *object = static_cast<Linux::IRunLoop*>(this);
        return resultOk;
    }
    *object = nullptr;
    return noInterface;
}

void CountingRunLoop::dispatch(int ms)
{
    const uint64_t end = nowMs() + static_cast<uint64_t>(std::max(ms, 0));
    uint64_t nextTimer = nowMs() + 10;
    do
    {
        std::vector<pollfd> fds;
        for (const auto& e : events)
            fds.push_back({ e.fd, POLLIN, 0 });
        const int wait = static_cast<int>(std::min<uint64_t>(10, end > nowMs() ? end - nowMs() : 0));
        if (::poll(fds.data(), fds.size(), wait) > 0)
        {
            // A handler may register or unregister from inside its call: look each one up again.
            for (const auto& p : fds)
            {
                if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                const auto found = std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.fd == p.fd; });
                if (found != events.end())
                    found->handler->onFDIsSet(p.fd);
            }
        }
        if (nowMs() >= nextTimer)
        {
            nextTimer = nowMs() + 10;
            std::vector<Linux::ITimerHandler*> due;
            for (const auto& t : timers)
                due.push_back(t.first);
            for (auto* t : due)
                if (timers.count(t) != 0)
                    t->onTimer();
        }
    } while (nowMs() < end);
}

CountingRunLoop::Collected CountingRunLoop::collect()
{
    if (events.empty())
        return {};
    events.front().handler->addRef();
    return { events.front().handler, events.front().fd };
}

void CountingRunLoop::deliverLate(const Collected& collected)
{
    if (collected.handler == nullptr)
        return;
    collected.handler->onFDIsSet(collected.fd);
    collected.handler->release();
}

void CountingRunLoop::abandon()
{
    events.clear();
    timers.clear();
}

int32_t HostFrame::resizeView(IPlugView* view, ViewRect* newSize)
{
    if (view == nullptr || newSize == nullptr)
        return resultFalse;
    ++resizes;
    const int w = std::max(newSize->right - newSize->left, 1);
    const int h = std::max(newSize->bottom - newSize->top, 1);
    if (x != nullptr)
    {
        XResizeWindow(x, xWindow, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFlush(x);
    }
    return view->onSize(newSize);
}

int32_t HostFrame::queryInterface(const uint8_t* iid, void** object)
{
    if (same(iid, funknownIid) || same(iid, plugFrameIid))
    {
        *object = static_cast<IPlugFrame*>(this);
        return resultOk;
    }
    if (same(iid, runLoopIid) && runLoop != nullptr)
    {
        *object = runLoop;
        return resultOk;
    }
    *object = nullptr;
    return noInterface;
}

HostWindow::HostWindow() : display(XOpenDisplay(nullptr))
{
    if (display == nullptr)
        return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1120, 700, 0, 0, 0);
    XMapWindow(display, window);
    XFlush(display);
}

HostWindow::~HostWindow()
{
    if (display == nullptr)
        return;
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

HostedInstance::HostedInstance(const Vst3Module& module, const ClassId& componentClass)
{
    auto* factory = static_cast<IPluginFactory*>(module.factoryObject());
    if (factory == nullptr)
    {
        errorText = "module not open";
        return;
    }
    void* object = nullptr;
    if (factory->createInstance(reinterpret_cast<const char*>(componentClass.data()), reinterpret_cast<const char*>(componentIid.data()),
                                &object)
            != resultOk
        || object == nullptr)
    {
        errorText = "no component";
        return;
    }
    component = static_cast<Vst::IComponent*>(object);
    if (component->initialize(nullptr) != resultOk)
    {
        errorText = "component did not initialise";
        return;
    }
    uint8_t controllerClass[16] {};
    if (component->getControllerClassId(controllerClass) != resultOk)
    {
        errorText = "no controller class";
        return;
    }
    object = nullptr;
    if (factory->createInstance(reinterpret_cast<const char*>(controllerClass), reinterpret_cast<const char*>(editControllerIid.data()), &object)
            != resultOk
        || object == nullptr)
    {
        errorText = "no controller";
        return;
    }
    controller = static_cast<Vst::IEditController*>(object);
    if (controller->initialize(nullptr) != resultOk)
    {
        errorText = "controller did not initialise";
        return;
    }
    void* a = nullptr;
    void* b = nullptr;
    if (component->queryInterface(connectionPointIid.data(), &a) != resultOk || controller->queryInterface(connectionPointIid.data(), &b) != resultOk)
    {
        errorText = "no connection points";
        return;
    }
    componentPoint = static_cast<Vst::IConnectionPoint*>(a);
    controllerPoint = static_cast<Vst::IConnectionPoint*>(b);
    connected = componentPoint->connect(controllerPoint) == resultOk && controllerPoint->connect(componentPoint) == resultOk;
    if (! connected)
        errorText = "connection refused";
}

HostedInstance::~HostedInstance()
{
    if (connected)
    {
        componentPoint->disconnect(controllerPoint);
        controllerPoint->disconnect(componentPoint);
    }
    if (componentPoint != nullptr)
        componentPoint->release();
    if (controllerPoint != nullptr)
        controllerPoint->release();
    if (controller != nullptr)
    {
        controller->terminate();
        controller->release();
    }
    if (component != nullptr)
    {
        component->terminate();
        component->release();
    }
}

IPlugView* HostedInstance::createEditorView()
{
    return controller != nullptr ? controller->createView("editor") : nullptr;
}

int32_t HostedInstance::setComponentHandler(FUnknown* handler)
{
    return controller != nullptr ? controller->setComponentHandler(handler) : resultFalse;
}
} // namespace qvtest
