// The editor's request-then-reply helper: one request of a kind at a time, the reply on
// the message thread with the flag already cleared, nothing delivered to an owner that is
// gone, and a pool that stops ends a running request.

#include "MessagePump.h"
#include "WaitFor.h"

#include "editor/requests/EngineRequests.h"
#include "editor/PooledRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace
{
/** Stands in for the editor: a component with in-flight flags and a pool of two that its
    destruction stops, as the editor's does. */
struct RequestOwner : juce::Component
{
    ~RequestOwner() override { pool.removeAllJobs(true, -1); }

    std::atomic<bool> statusInFlight { false };
    std::atomic<bool> otherInFlight { false };
    juce::ThreadPool pool { 2 };
    /** What the replies saw, in their order. */
    std::vector<int> replies;
    std::vector<bool> flagWhenReplied;
};

/** Holds requests until it is opened. */
struct RequestGate
{
    void pass()
    {
        ++arrived;
        open.wait(-1);
    }

    juce::WaitableEvent open { true };
    std::atomic<int> arrived { 0 };
};

/** Runs every message posted so far on this (the message) thread. */
void deliverQueued()
{
    std::atomic<bool> reached { false };
    juce::MessageManager::callAsync([&reached] { reached = true; });
    ASSERT_TRUE(qvtest::pumpUntil([&] { return reached.load(); }));
}

void recordReply(RequestOwner& owner, int value)
{
    owner.replies.push_back(value);
    owner.flagWhenReplied.push_back(owner.statusInFlight.load());
}
} // namespace

TEST(PooledRequest, ASecondRequestOfAKindIsDroppedWhileOneIsInFlight)
{
    RequestOwner owner;
    RequestGate gate;
    const auto startStatus = [&](int value) {
        return PooledRequest(owner.pool, owner, &RequestOwner::statusInFlight).start([&gate, value] {
            gate.pass();
            return value;
        }, recordReply);
    };

    ASSERT_TRUE(startStatus(1));
    ASSERT_TRUE(qvtest::waitFor([&] { return gate.arrived.load() == 1; }));
    EXPECT_TRUE(owner.statusInFlight.load());

    // Dropped, not queued: no job waits behind the running one.
    EXPECT_FALSE(startStatus(2));
    EXPECT_EQ(1, owner.pool.getNumJobs());
    // Another kind has its own flag.
    EXPECT_TRUE(PooledRequest(owner.pool, owner, &RequestOwner::otherInFlight).start([] { return 3; }, [](RequestOwner& o, int v) {
        o.replies.push_back(v);
        o.flagWhenReplied.push_back(o.otherInFlight.load());
    }));
    ASSERT_TRUE(qvtest::pumpUntil([&] { return owner.replies.size() == 1; }));
    EXPECT_EQ(3, owner.replies[0]);
    EXPECT_FALSE(owner.flagWhenReplied[0]);
    EXPECT_TRUE(owner.statusInFlight.load()) << "the first request of the kind is still in flight";

    gate.open.signal();
    ASSERT_TRUE(qvtest::pumpUntil([&] { return owner.replies.size() == 2; }));
    EXPECT_EQ(1, owner.replies[1]);
    EXPECT_FALSE(owner.flagWhenReplied[1]) << "the flag is cleared before the reply runs";
    EXPECT_FALSE(owner.statusInFlight.load());

    // The reply freed the next request of the kind.
    EXPECT_TRUE(startStatus(4));
    ASSERT_TRUE(qvtest::pumpUntil([&] { return owner.replies.size() == 3; }));
    EXPECT_EQ(4, owner.replies[2]);
    EXPECT_EQ(2, gate.arrived.load());
}

TEST(PooledRequest, ARequestWithoutAFlagIsSentEveryTime)
{
    RequestOwner owner;
    RequestGate gate;
    std::atomic<int> sent { 0 };
    int replied = 0;
    for (int i = 0; i < 2; ++i)
    {
        const PooledRequest request(owner.pool, owner);
        ASSERT_TRUE(request.claim());
        request.send(
            [&] {
                ++sent;
                gate.pass();
            },
            [&replied](RequestOwner&) { ++replied; });
    }
    // Both run at once, on the pool's two threads.
    ASSERT_TRUE(qvtest::waitFor([&] { return gate.arrived.load() == 2; }));
    gate.open.signal();
    ASSERT_TRUE(qvtest::pumpUntil([&] { return replied == 2; }));
    EXPECT_EQ(2, sent.load());
}

TEST(PooledRequest, AResultForAnOwnerThatIsGoneIsDropped)
{
    auto owner = std::make_unique<RequestOwner>();
    std::atomic<int> finished { 0 };
    auto replied = std::make_shared<int>(0);
    ASSERT_TRUE(PooledRequest(owner->pool, *owner, &RequestOwner::statusInFlight)
                    .start(
                        [&finished] {
                            ++finished;
                            return 7;
                        },
                        [replied](RequestOwner& o, int v) {
                            ++*replied;
                            recordReply(o, v);
                        }));
    // The job posts its result before it leaves the pool; the owner goes before the
    // message thread gets to it.
    ASSERT_TRUE(qvtest::waitFor([&] { return finished.load() == 1 && owner->pool.getNumJobs() == 0; }));
    owner.reset();
    deliverQueued();
    EXPECT_EQ(0, *replied);
}

TEST(PooledRequest, ClosingTheOwnerEndsARunningRequestAndDropsItsResult)
{
    auto owner = std::make_unique<RequestOwner>();
    std::atomic<bool> running { false };
    std::atomic<bool> askedToStop { false };
    int replied = 0;
    ASSERT_TRUE(PooledRequest(owner->pool, *owner, &RequestOwner::statusInFlight)
                    .start(
                        [&] {
                            running = true;
                            // As EngineRequests' waits do: look whether to stop between short waits.
                            for (int i = 0; i < 60000 && ! EngineRequests::shouldStop(); ++i)
                                juce::Thread::sleep(1);
                            askedToStop = EngineRequests::shouldStop();
                            return 0;
                        },
                        [&replied](RequestOwner&, int) { ++replied; }));
    ASSERT_TRUE(qvtest::waitFor([&] { return running.load(); }));
    // The owner's destruction stops its pool, as the editor's does, and returns once the
    // request has ended; its result is posted to an owner that is gone.
    owner.reset();
    EXPECT_TRUE(askedToStop.load());
    deliverQueued();
    EXPECT_EQ(0, replied);
}
