#pragma once

// The run loop a Qt host offers a plug-in's view (IRunLoop): descriptors watched by
// QSocketNotifier and timers run by QTimer, all on the Qt GUI thread, dispatched by Qt's
// own event loop. While Qt waits inside a call of its own (the data of a drag that enters
// its window, read from its own X connection only), none of them runs.

#include "Vst3Abi.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <vector>

class QtRunLoop final : public Steinberg::Linux::IRunLoop
{
public:
    QtRunLoop() = default;
    ~QtRunLoop();

    int32_t registerEventHandler(Steinberg::Linux::IEventHandler* handler, Steinberg::Linux::FileDescriptor fd) override;
    int32_t unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
    int32_t registerTimer(Steinberg::Linux::ITimerHandler* handler, Steinberg::Linux::TimerInterval milliseconds) override;
    int32_t unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;

    int32_t queryInterface(const uint8_t* iid, void** object) override;
    uint32_t addRef() override { return 1; }  // the host owns it
    uint32_t release() override { return 1; }

private:
    struct Watch
    {
        Steinberg::Linux::IEventHandler* handler;
        int fd;
        std::unique_ptr<QSocketNotifier> notifier;
    };
    struct Timer
    {
        Steinberg::Linux::ITimerHandler* handler;
        std::unique_ptr<QTimer> timer;
    };
    std::vector<std::unique_ptr<Watch>> watches;
    std::vector<std::unique_ptr<Timer>> timers;
};
