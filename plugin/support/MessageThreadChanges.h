#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

/** The change messages of one broadcaster, delivered on the message thread to listeners
    that any thread may add and remove.

    A host may construct and destroy a processor on a thread of its own while the message
    thread runs, so the broadcasters the processor listens to keep their listeners here
    instead of in the framework's list, which only the message thread may touch.

    - Listeners are added, removed and called under one lock: no delivery runs while the
      list changes, and once remove() returns no delivery calls that listener again.
    - post() may be called on any thread but the audio thread; messages posted before a
      delivery runs arrive as one.
    - A listener added on another thread after a message went out is sent a message of its
      own on the message thread, since it cannot tell whether a delivery ran just before it
      joined; so it hears the first news however the threads fall. A listener added on the
      message thread joins between two deliveries and reads the state it needs itself.
    - After close() (or the destructor) nothing is delivered; close() waits for a delivery
      in progress on another thread. A delivery still queued then finds nothing to do. */
class MessageThreadChanges
{
public:
    explicit MessageThreadChanges(juce::ChangeBroadcaster& source);
    ~MessageThreadChanges();

    MessageThreadChanges(const MessageThreadChanges&) = delete;
    MessageThreadChanges& operator=(const MessageThreadChanges&) = delete;

    void add(juce::ChangeListener* listener);
    void remove(juce::ChangeListener* listener);
    void post();
    void close();

private:
    struct Shared
    {
        std::recursive_mutex lock;                  // held while the list changes and while listeners are called
        juce::ChangeBroadcaster* source = nullptr;  // null once closed
        std::vector<juce::ChangeListener*> listeners;
        std::vector<juce::ChangeListener*> latecomers;  // owed a message of their own
        bool delivered = false;                     // a message has gone out
        std::atomic<bool> owed { false };           // a posted message waits for its delivery
        std::atomic<bool> queued { false };         // a delivery waits on the message thread

        void deliver();
    };

    void queueDelivery();

    const std::shared_ptr<Shared> shared;
};
