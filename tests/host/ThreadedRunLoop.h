#pragma once

// A host's run loop whose handlers are called from a thread of its own, as some hosts do
// (Carla calls the plug-in's event and timer handlers from its engine thread), while the
// host's main thread attaches, resizes and removes the view.

#include "Vst3Abi.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qvtest
{
class ThreadedRunLoop final : public Steinberg::Linux::IRunLoop
{
public:
    /** Starts its thread, which watches what is registered and calls it. */
    ThreadedRunLoop();
    /** Stops the thread; what is still registered is forgotten, never called again. */
    ~ThreadedRunLoop();

    ThreadedRunLoop(const ThreadedRunLoop&) = delete;
    ThreadedRunLoop& operator=(const ThreadedRunLoop&) = delete;

    // Any thread.
    int32_t registerEventHandler(Steinberg::Linux::IEventHandler* handler, Steinberg::Linux::FileDescriptor fd) override;
    int32_t unregisterEventHandler(Steinberg::Linux::IEventHandler* handler) override;
    int32_t registerTimer(Steinberg::Linux::ITimerHandler* handler, Steinberg::Linux::TimerInterval milliseconds) override;
    int32_t unregisterTimer(Steinberg::Linux::ITimerHandler* handler) override;

    int32_t queryInterface(const uint8_t* iid, void** object) override;
    uint32_t addRef() override { return 1; }  // the test owns it
    uint32_t release() override { return 1; }

    /** Handler calls made on its thread so far. */
    long callsMade() const { return calls.load(); }
    /** Registrations (one per descriptor) and timers now. */
    size_t registeredNow() const;

    /** Stops calling anything (before the module goes), without unregistering. */
    void stop();

private:
    void run();

    struct Event
    {
        Steinberg::Linux::IEventHandler* handler;
        int fd;
    };
    struct Timer
    {
        uint64_t periodMs;
        uint64_t dueMs;
    };

    mutable std::mutex lock;
    std::vector<Event> events;
    std::map<Steinberg::Linux::ITimerHandler*, Timer> timers;
    std::atomic<bool> running { true };
    std::atomic<long> calls { 0 };
    std::thread thread;
};
} // namespace qvtest
