/*
 * Checks the order in which packets leave the jitter buffer and when a missing one is given up.
 * Most of it is a table: run inserts each packet, drains after it and writes what the callbacks
 * report as one line of events, compared with the expected text. The remaining tests call the
 * buffer directly for its size limit, for reset and for skipping a packet. Sequence numbers are 32
 * bits wide and wrap, so before and after are judged by distance from the next number due.
 */
#include "livemic/LiveMicJitterBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// targetPackets is how many packets must be queued before the gap ahead of them is concealed.
// maxPackets is the longest gap concealed packet by packet, and limits the sound made for a longer
// one. frameSamples is the length of one packet.
struct Profile
{
    int targetPackets, maxPackets, frameSamples;
};
constexpr Profile kBalanced { 4, 8, 960 };
constexpr Profile kLow { 3, 8, 480 };
constexpr Profile kRemote { 6, 20, 960 };

/** A packet carries the index of its step as its one sample; events read "r<seq>" (released),
    "c<lost packets>/<lost frames>/<concealed frames>" (concealed) and "L<seq>" (late). */
struct Step
{
    uint32_t seq;
    const char* label = nullptr; // printed instead of the number when set
    bool readerLow = false;      // after this packet the reader runs low: the wait is due
};

// Plays the steps through a fresh buffer and returns the events separated by spaces. The wait for
// a missing packet ends by count or by the step's readerLow, so no clock is involved.
std::string run(const Profile& p, const std::vector<Step>& steps)
{
    LiveMicJitterBuffer buffer;
    buffer.reset();
    std::string events;
    auto add = [&events](const std::string& e) { events += (events.empty() ? "" : " ") + e; };
    auto name = [](const Step& step) { return step.label ? std::string(step.label) : std::to_string(step.seq); };
    for (size_t i = 0; i < steps.size(); ++i)
    {
        // The sample is the index of the step, not the sequence number, so that two packets with
        // the same number can be told apart when one is released. A late packet is not queued, and
        // the drain is skipped for it.
        if (buffer.insert(steps[i].seq, { static_cast<float>(i) }) == LiveMicJitterBuffer::Insert::late)
        {
            add("L" + name(steps[i]));
            continue;
        }
        buffer.drain(
            p.targetPackets, p.maxPackets, p.frameSamples,
            [&](LiveMicJitterBuffer::Packet& packet) {
                add("r" + name(steps.at(static_cast<size_t>(packet.samples.at(0)))));
            },
            [&](uint64_t lost, uint64_t frames, size_t silence) {
                // lost and frames cover the whole gap, while silence is what is really filled in.
                // From 1 to 100, 98 packets or 98 * 960 = 94080 frames are lost, but only 8 * 960
                // = 7680 are concealed.
                add("c" + std::to_string(lost) + "/" + std::to_string(frames) + "/" + std::to_string(silence));
            },
            [&] { return steps[i].readerLow; });
    }
    return events;
}

// The reader never runs low in these steps, so only the count of queued packets ends a wait.
std::vector<Step> seqs(std::initializer_list<uint32_t> list)
{
    std::vector<Step> out;
    for (auto s : list)
        out.push_back({ s });
    return out;
}

/** seqs, with the reader running low from the packet with sequence number `low` on. */
std::vector<Step> lowFrom(std::initializer_list<uint32_t> list, uint32_t low)
{
    std::vector<Step> out;
    bool reached = false;
    for (auto s : list)
    {
        reached = reached || s == low;
        out.push_back({ s, nullptr, reached });
    }
    return out;
}

struct Case
{
    const char* name;
    Profile profile;
    std::vector<Step> steps;
    const char* expected;
};
} // namespace

TEST(LiveMicJitterBuffer, OrderLateDropAndConcealment)
{
    // The last number before the wrap to 0. A packet 2^31 or more ahead of the next one due counts
    // as late: after 0 the next is 1, and 0x80000001 is exactly 2^31 from it, while 0x7FFFFFF0 is
    // still a gap ahead.
    constexpr uint32_t top = 0xFFFFFFFFu;
    const std::vector<Case> cases = {
        { "in order", kBalanced, seqs({ 1, 2, 3 }), "r1 r2 r3" },
        { "first packet fixes the start", kBalanced, seqs({ 500, 501 }), "r500 r501" },
        // Packets 1, 2, 4, 5, 6: packet 3 is waited for until four packets are queued behind it.
        { "gap held, then concealed", kBalanced, seqs({ 1, 2, 4, 5, 6, 7 }), "r1 r2 c1/960/960 r4 r5 r6 r7" },
        { "late after concealment", kBalanced, seqs({ 1, 2, 4, 5, 6, 7, 3 }), "r1 r2 c1/960/960 r4 r5 r6 r7 L3" },
        { "reordered pair", kBalanced, seqs({ 1, 3, 2, 4 }), "r1 r2 r3 r4" },
        { "duplicate of a queued packet replaces it", kBalanced,
          { { 1 }, { 3, "3a" }, { 3, "3b" }, { 2 } }, "r1 r2 r3b" },
        { "duplicate of a released packet is late", kBalanced, seqs({ 1, 2, 2, 1 }), "r1 r2 L2 L1" },
        { "two gaps", kBalanced, seqs({ 1, 3, 5, 6, 7, 8 }), "r1 c1/960/960 r3 c1/960/960 r5 r6 r7 r8" },
        { "gap of exactly max packets concealed one by one", kBalanced, seqs({ 1, 10, 11, 12, 13 }),
          "r1 c1/960/960 c1/960/960 c1/960/960 c1/960/960 c1/960/960 c1/960/960 c1/960/960 c1/960/960 r10 r11 r12 "
          "r13" },
        { "far gap resynchronises in one step", kBalanced, seqs({ 1, 100, 101, 102, 103 }),
          "r1 c98/94080/7680 r100 r101 r102 r103" },
        { "jump of nearly half the number space", kBalanced,
          seqs({ 0, 0x7FFFFFF0u, 0x7FFFFFF1u, 0x7FFFFFF2u, 0x7FFFFFF3u }),
          "r0 c2147483631/2061584285760/7680 r2147483632 r2147483633 r2147483634 r2147483635" },
        { "more than half the number space ahead is late", kBalanced, seqs({ 0, 0x80000001u }), "r0 L2147483649" },
        { "low profile waits for three", kLow, seqs({ 1, 3, 4, 5 }), "r1 c1/480/480 r3 r4 r5" },
        { "remote profile waits for six", kRemote, seqs({ 1, 3, 4, 5, 6, 7, 8 }), "r1 c1/960/960 r3 r4 r5 r6 r7 r8" },
        { "wraps at 2^32", kBalanced, seqs({ top - 1, top, 0, 1 }), "r4294967294 r4294967295 r0 r1" },
        { "reordered across the wrap", kBalanced, seqs({ top - 1, 0, top, 1 }), "r4294967294 r4294967295 r0 r1" },
        { "gap across the wrap", kBalanced, seqs({ top, 1, 2, 3, 4 }), "r4294967295 c1/960/960 r1 r2 r3 r4" },
        { "late across the wrap", kBalanced, seqs({ top, 0, top - 1 }), "r4294967295 r0 L4294967294" },
        { "half the number space behind is late", kBalanced, seqs({ 0x80000000u, 1 }), "r2147483648 L1" },
        // The reader runs low before four packets are queued behind the gap: the gap is
        // concealed then and the packets behind follow at once.
        { "reader low conceals before the count", kBalanced, lowFrom({ 1, 2, 4, 5 }, 5), "r1 r2 c1/960/960 r4 r5" },
        { "reader low with one packet behind", kBalanced, lowFrom({ 1, 3 }, 3), "r1 c1/960/960 r3" },
        { "reader low conceals each gap in turn", kBalanced, lowFrom({ 1, 3, 5 }, 5),
          "r1 c1/960/960 r3 c1/960/960 r5" },
        { "late after a timely concealment", kBalanced, lowFrom({ 1, 3, 2, 4 }, 3), "r1 c1/960/960 r3 L2 r4" },
        { "reader low with nothing missing changes nothing", kBalanced, lowFrom({ 1, 2, 3 }, 1), "r1 r2 r3" },
        { "reader low with a far gap resynchronises", kBalanced, lowFrom({ 1, 50 }, 50), "r1 c48/46080/7680 r50" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, run(c.profile, c.steps)) << c.name;
}

TEST(LiveMicJitterBuffer, QueueStaysBoundedWhateverArrives)
{
    LiveMicJitterBuffer buffer;
    buffer.reset();
    uint32_t x = 12345;
    size_t released = 0;
    for (int i = 0; i < 20000; ++i)
    {
        // A fixed seed makes each run the same, and the unsigned product wraps by definition. The
        // numbers land all over the number space, giving late packets and huge gaps. Factor and
        // addend are both odd, so x is even and odd in turn and the reader runs low on every
        // second packet.
        x = x * 1664525u + 1013904223u;
        buffer.insert(x, { 0.0f });
        buffer.drain(
            4, 8, 960, [&](LiveMicJitterBuffer::Packet&) { ++released; },
            [](uint64_t, uint64_t, size_t silence) { EXPECT_LE(silence, 8u * 960u); }, [&] { return (x & 1) != 0; });
        // Four queued packets end the wait, so after a drain at most three can be left.
        ASSERT_LT(buffer.size(), 4u);
    }
    EXPECT_GT(released, 0u);
}

TEST(LiveMicJitterBuffer, ResetWaitsForANewFirstPacket)
{
    LiveMicJitterBuffer buffer;
    buffer.insert(10, { 1.0f });
    EXPECT_FALSE(buffer.awaitingFirstPacket());
    buffer.reset();
    EXPECT_TRUE(buffer.awaitingFirstPacket());
    // 3 lies behind the earlier 10, yet it is queued and not late: after a reset the first packet
    // sets the start again. Nothing has been drained, so it is also the next one due.
    EXPECT_EQ(LiveMicJitterBuffer::Insert::queued, buffer.insert(3, { 1.0f }));
    EXPECT_EQ(3u, buffer.nextSeq());
}

TEST(LiveMicJitterBuffer, SkippingTheNextPacketMakesItLate)
{
    LiveMicJitterBuffer buffer;
    EXPECT_FALSE(buffer.skipNext()) << "nothing to skip before the first packet";
    buffer.insert(10, { 1.0f }, 111);
    EXPECT_FALSE(buffer.skipNext()) << "packet 10 is queued";
    std::vector<int64_t> released;
    // The reader is never low here, so a packet comes out only when it is next in order or four
    // are queued.
    auto drain = [&] {
        buffer.drain(
            4, 8, 960, [&](LiveMicJitterBuffer::Packet& p) { released.push_back(p.seq); },
            [](uint64_t, uint64_t, size_t) {}, [] { return false; });
    };
    drain();
    EXPECT_EQ(std::vector<int64_t> { 10 }, released);
    // Packet 10 is out and 11 is missing, so each skip moves the next number on by one: 11, 12,
    // then 13.
    EXPECT_TRUE(buffer.skipNext());
    EXPECT_TRUE(buffer.skipNext());
    EXPECT_EQ(13u, buffer.nextSeq());
    EXPECT_EQ(LiveMicJitterBuffer::Insert::late, buffer.insert(11, { 1.0f }));
    EXPECT_EQ(LiveMicJitterBuffer::Insert::late, buffer.insert(12, { 1.0f }));
    EXPECT_EQ(LiveMicJitterBuffer::Insert::queued, buffer.insert(13, { 1.0f }, 222));
    EXPECT_EQ(13, buffer.lastQueued());
    drain();
    // 13 comes out at once and alone, because the skipped numbers leave no gap to wait for.
    EXPECT_EQ((std::vector<int64_t> { 10, 13 }), released);
}
