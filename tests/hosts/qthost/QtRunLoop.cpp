/*
 * Bridges a plug-in's descriptor and timer handlers to Qt signals. Each registration takes a
 * reference on the handler and stores it beside the Qt object that calls it; unregistering, or
 * destroying the loop, gives that reference back. Callbacks arrive only while Qt's event loop runs
 * on the thread that registered them.
 */
#include "QtRunLoop.h"

#include "Vst3EditorHost.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstring>

using namespace Steinberg;

namespace
{
constexpr int32_t resultOk = 0;
constexpr int32_t resultFalse = 1;
constexpr int32_t noInterface = -1;

bool same(const uint8_t* iid, const qvtest::ClassId& id)
{
    return std::memcmp(iid, id.data(), 16) == 0;
}
} // namespace

// Handlers still registered get their reference back here; the notifiers and timers go afterwards,
// with the vectors.
QtRunLoop::~QtRunLoop()
{
    for (auto& w : watches)
        w->handler->release();
    for (auto& t : timers)
        t->handler->release();
}

int32_t QtRunLoop::registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd)
{
    if (handler == nullptr || fd < 0)
        return resultFalse;
    handler->addRef();
    auto watch = std::make_unique<Watch>();
    watch->handler = handler;
    watch->fd = fd;
    watch->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // Captures the handler and descriptor by value, so the callback doesn't depend on the Watch,
    // which unregistering erases.
    QObject::connect(watch->notifier.get(), &QSocketNotifier::activated, [handler, fd] { handler->onFDIsSet(fd); });
    watches.push_back(std::move(watch));
    return resultOk;
}

// Drops every descriptor of the handler, with one release per entry: registered for two
// descriptors, it is released twice. An unknown handler gives resultFalse.
int32_t QtRunLoop::unregisterEventHandler(Linux::IEventHandler* handler)
{
    bool found = false;
    for (auto it = watches.begin(); it != watches.end();)
        if ((*it)->handler == handler)
        {
            (*it)->notifier->setEnabled(false);
            (*it)->notifier.release()->deleteLater();  // it may be the one calling us now
            handler->release();
            it = watches.erase(it);
            found = true;
        }
        else
            ++it;
    return found ? resultOk : resultFalse;
}

int32_t QtRunLoop::registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval milliseconds)
{
    // Zero is refused: a QTimer at 0 ms would fire on every pass of the event loop.
    if (handler == nullptr || milliseconds == 0)
        return resultFalse;
    handler->addRef();
    auto timer = std::make_unique<Timer>();
    timer->handler = handler;
    timer->timer = std::make_unique<QTimer>();
    QObject::connect(timer->timer.get(), &QTimer::timeout, [handler] { handler->onTimer(); });
    timer->timer->start(static_cast<int>(milliseconds));
    timers.push_back(std::move(timer));
    return resultOk;
}

// As with descriptors, a handler may stop its own timer from onTimer, so the QTimer is deleted
// later, not inside its own signal.
int32_t QtRunLoop::unregisterTimer(Linux::ITimerHandler* handler)
{
    bool found = false;
    for (auto it = timers.begin(); it != timers.end();)
        if ((*it)->handler == handler)
        {
            (*it)->timer->stop();
            (*it)->timer.release()->deleteLater();
            handler->release();
            it = timers.erase(it);
            found = true;
        }
        else
            ++it;
    return found ? resultOk : resultFalse;
}

int32_t QtRunLoop::queryInterface(const uint8_t* iid, void** object)
{
    if (same(iid, qvtest::funknownIid) || same(iid, qvtest::runLoopIid))
    {
        *object = static_cast<Linux::IRunLoop*>(this);
        return resultOk;
    }
    *object = nullptr;
    return noInterface;
}
