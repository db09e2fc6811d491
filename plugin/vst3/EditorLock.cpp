#include "vst3/EditorLock.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <mutex>

namespace quorvin::vst3
{
namespace
{
std::recursive_mutex& editorMutex()
{
    static std::recursive_mutex m;
    return m;
}

std::atomic<int> views { 0 };
/** The framework stopped its own message thread (at a view's first attach, as its run
    loop handler was registered) and restarts it only when its last editor goes. */
std::atomic<bool> followsHostThreads { false };
} // namespace

EditorLock::Scope::Scope()
{
    editorMutex().lock();
}

EditorLock::Scope::~Scope()
{
    editorMutex().unlock();
}

EditorLock::OnEditorThread::OnEditorThread()
{
    if (followsHostThreads.load())
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
}

void EditorLock::viewAttached()
{
    followsHostThreads = true;
}

void EditorLock::viewMade()
{
    ++views;
}

void EditorLock::viewGone()
{
    if (--views == 0)
        followsHostThreads = false;
}

bool EditorLock::anyView()
{
    return views.load() > 0;
}
} // namespace quorvin::vst3
