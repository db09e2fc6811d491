/*
 * Keeps the number of plug-in instances that want the engine, the earliest time it is wanted and
 * the lifecycle state shown to users. The client count is atomic and changes without the mutex,
 * while the deadline, retry flag and state are read and written under it. Operations that change
 * the count or the deadline also notify the condition variable.
 */
#include "core/EngineLifecycleManager.h"

#include <chrono>

EngineLifecycleManager& EngineLifecycleManager::instance()
{
    static EngineLifecycleManager manager;
    return manager;
}

EngineLifecycleManager::EngineLifecycleManager() = default;

EngineLifecycleManager::~EngineLifecycleManager() = default;

int64_t EngineLifecycleManager::wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void EngineLifecycleManager::addClient(int delayMs)
{
    const bool wasZero = clients.fetch_add(1) == 0;
    const std::lock_guard<std::mutex> guard(lock);
    const int64_t wanted = wallClockMs() + delayMs;
    // The first client sets the deadline afresh and later ones can only bring it forward. With
    // 6000 pending, a client wanting 9000 changes nothing and one wanting 2000 moves it to 2000.
    if (wasZero || notBeforeMs == 0 || notBeforeMs > wanted)
        notBeforeMs = wanted;
    if (state == State::Stopping)
        state = State::Starting;
    wake.notify_all();
}

void EngineLifecycleManager::removeClient()
{
    int32_t value = clients.load();
    // A failed exchange reloads value, so the test for at least 1 is repeated on the current
    // count.
    while (value >= 1 && ! clients.compare_exchange_weak(value, value - 1))
    {
    }
    wake.notify_all();
}

void EngineLifecycleManager::requestRetry()
{
    const std::lock_guard<std::mutex> guard(lock);
    retryRequested = true;
    notBeforeMs = wallClockMs();
    wake.notify_all();
}

juce::String EngineLifecycleManager::stateText(int32_t value)
{
    // The unsigned cast sends negative values to the default branch, which also serves 3.
    switch (static_cast<uint32_t>(value))
    {
        case 0: return "Not requested";
        case 1: return "Starting Engine...";
        case 2: return "Engine Connected";
        case 4: return "Stopping Engine...";
        default: return "Engine Unavailable";
    }
}

EngineLifecycleManager::Snapshot EngineLifecycleManager::getSnapshot() const
{
    const std::lock_guard<std::mutex> guard(lock);
    Snapshot s;
    s.state = static_cast<int32_t>(state);
    s.stateText = stateText(s.state);
    s.helperPath = helperPath;
    s.clientId = clientId;
    s.launchDetail = launchDetail;
    s.message = message;
    s.lastContactMs = lastContactMs;
    return s;
}

bool EngineLifecycleManager::isRetryRequested() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return retryRequested;
}

int64_t EngineLifecycleManager::getNotBeforeMs() const
{
    const std::lock_guard<std::mutex> guard(lock);
    return notBeforeMs;
}
