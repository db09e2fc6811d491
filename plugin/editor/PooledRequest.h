#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

/** The part of PooledRequest that does not depend on the owner's type: the job on the
    pool, the hop back to the message thread and the safe pointer that decides there
    whether the owner still exists. */
class PooledRequestBase
{
protected:
    /** What the message thread does with a finished request's result, given its owner
        (which still exists when this runs). */
    using Delivery = std::function<void(juce::Component& owner)>;
    /** Runs on a pool thread: performs the request and returns what to deliver. */
    using Job = std::function<Delivery()>;

    PooledRequestBase(juce::ThreadPool& pool, juce::Component& owner) : pool(pool), owner(owner) {}

    /** Adds job to the pool and posts its delivery to the message thread when it is done;
        the delivery runs only while the owner exists. Message thread only. */
    void queue(Job job) const;

    juce::ThreadPool& pool;
    juce::Component& owner;
};

/** One request of a component to the engine in the editor's request-then-reply shape: the
    request runs as a job of the component's pool, and its result is handed to a reply
    function on the message thread.

    - In flight: a request may have a flag, a std::atomic<bool> member of its owner. claim()
      sets it with an exchange and fails when it was set already, so at most one request of
      that kind is queued or running; a second one is dropped, not queued. A request
      without a flag is sent every time.
    - The job holds a safe pointer to the owner and its own copies of everything it sends;
      it touches nothing of the owner.
    - The result reaches the message thread through callAsync. When the owner is gone by
      then, it is dropped. Otherwise the flag is cleared (release) before the reply function
      sees the result, so every result that reaches a living owner frees the next request.
    - The request runs as a pool job, so EngineRequests::shouldStop() sees the pool asking
      it to stop: a pool that removes its jobs (as the owner's destruction does) ends a
      running request without waiting for its time-outs.

    Construct, claim and send on the message thread:

        PooledRequest request(pool, *this, &Page::statusInFlight);
        if (request.claim())
            request.send([] { return fetch(); }, &Page::applyStatus);
*/
template <typename Owner>
class PooledRequest : private PooledRequestBase
{
public:
    static_assert(std::is_base_of_v<juce::Component, Owner>, "the owner of a request is a component");

    /** The owner's in-flight flag of a kind of request. */
    using Flag = std::atomic<bool> Owner::*;

    PooledRequest(juce::ThreadPool& pool, Owner& owner, Flag inFlight = nullptr)
        : PooledRequestBase(pool, owner), typedOwner(owner), inFlight(inFlight)
    {
    }

    /** Sets the in-flight flag; false when it was set already (a request of this kind is
        queued or running: send nothing). Always true for a request without a flag. */
    [[nodiscard]] bool claim() const
    {
        return inFlight == nullptr || ! (typedOwner.*inFlight).exchange(true, std::memory_order_acq_rel);
    }

    /** Queues request() on the pool. Its result goes to reply(owner, result) on the message
        thread (reply(owner) for a request that returns nothing), after the flag is cleared,
        unless the owner is gone by then. reply may be a member function of the owner. */
    template <typename Request, typename Reply>
    void send(Request request, Reply reply) const
    {
        queue([request = std::move(request), reply = std::move(reply), flag = inFlight]() mutable -> Delivery {
            if constexpr (std::is_void_v<std::invoke_result_t<Request&>>)
            {
                request();
                return [reply, flag](juce::Component& owner) {
                    if (auto* living = received(owner, flag))
                        std::invoke(reply, *living);
                };
            }
            else
            {
                auto result = request();
                return [reply, flag, result = std::move(result)](juce::Component& owner) {
                    if (auto* living = received(owner, flag))
                        std::invoke(reply, *living, result);
                };
            }
        });
    }

    /** claim(), then send() when the claim succeeded; returns the claim's result. */
    template <typename Request, typename Reply>
    bool start(Request request, Reply reply) const
    {
        if (! claim())
            return false;
        send(std::move(request), std::move(reply));
        return true;
    }

private:
    /** The owner as its own type with its flag cleared, or null when it is not one. */
    static Owner* received(juce::Component& owner, Flag flag)
    {
        auto* typed = dynamic_cast<Owner*>(&owner);
        if (typed != nullptr && flag != nullptr)
            (typed->*flag).store(false, std::memory_order_release);
        return typed;
    }

    Owner& typedOwner;
    const Flag inFlight;
};
