/*
 * Moves change messages from the posting thread to the message thread. post() marks a message as
 * owed and queues one asynchronous call; deliver() takes the mark and calls the listeners under
 * the lock that also guards the list. The state lives in a shared block, which the queued call
 * keeps alive, and a null source in it means closed.
 */
#include "support/MessageThreadChanges.h"

#include <algorithm>

namespace
{
bool contains(const std::vector<juce::ChangeListener*>& list, const juce::ChangeListener* listener)
{
    return std::find(list.begin(), list.end(), listener) != list.end();
}
} // namespace

MessageThreadChanges::MessageThreadChanges(juce::ChangeBroadcaster& source) : shared(std::make_shared<Shared>())
{
    shared->source = &source;
}

MessageThreadChanges::~MessageThreadChanges()
{
    close();
}

void MessageThreadChanges::add(juce::ChangeListener* listener)
{
    if (listener == nullptr)
        return;
    const std::lock_guard<std::recursive_mutex> guard(shared->lock);
    // A closed object takes no listeners, and a second add of the same one is ignored, so one
    // remove() is enough.
    if (shared->source == nullptr || contains(shared->listeners, listener))
        return;
    shared->listeners.push_back(listener);
    if (shared->delivered && ! juce::MessageManager::existsAndIsCurrentThread())
    {
        shared->latecomers.push_back(listener);
        queueDelivery();
    }
}

void MessageThreadChanges::remove(juce::ChangeListener* listener)
{
    const std::lock_guard<std::recursive_mutex> guard(shared->lock);
    std::erase(shared->listeners, listener);
    std::erase(shared->latecomers, listener);
}

void MessageThreadChanges::post()
{
    // Marked as owed before queueing: if a delivery is already queued, it clears queued before it
    // reads owed, and so picks this message up.
    shared->owed.store(true, std::memory_order_seq_cst);
    queueDelivery();
}

void MessageThreadChanges::close()
{
    const std::lock_guard<std::recursive_mutex> guard(shared->lock);
    shared->source = nullptr;
    shared->listeners.clear();
    shared->latecomers.clear();
}

void MessageThreadChanges::queueDelivery()
{
    if (shared->queued.exchange(true, std::memory_order_seq_cst))
        return;
    // The queued call holds the shared state, so it may outlive this object.
    if (! juce::MessageManager::callAsync([state = shared] { state->deliver(); }))
        shared->queued.store(false, std::memory_order_seq_cst);
}

void MessageThreadChanges::Shared::deliver()
{
    // Cleared first: a message posted from here on queues a delivery of its own.
    queued.store(false, std::memory_order_seq_cst);

    const std::lock_guard<std::recursive_mutex> guard(lock);
    if (source == nullptr)
        return;
    // A copy is walked because the recursive lock lets a callback change the list on this same
    // thread, which would invalidate an iterator over it.
    std::vector<juce::ChangeListener*> due;
    if (owed.exchange(false, std::memory_order_seq_cst))
    {
        delivered = true;
        latecomers.clear();  // they hear this one
        due = listeners;
    }
    else
    {
        // No message is owed, so this delivery was queued for latecomers alone; the swap also
        // empties their list.
        due.swap(latecomers);
    }
    // A callback may remove listeners, or close: each is called only while still listed.
    for (auto* listener : due)
        if (source != nullptr && contains(listeners, listener))
            listener->changeListenerCallback(source);
}
