#pragma once

// Puts Live Mic packets back into sequence order. A missing packet is waited for until the
// caller says waiting longer would run the plug-in's playout short, or until `waitForPackets`
// packets are queued behind it (the caller's rule while no plug-in plays, and a bound on the
// queue while one does), then concealed as one packet. A gap wider than `maxPackets` is not
// concealed packet by packet: the buffer resynchronises to the lowest queued packet, counts
// the whole gap as lost at once and asks for a bounded amount of concealment. Sequence
// numbers are 32-bit and wrap: they are compared by their distance from the next expected one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class LiveMicJitterBuffer
{
public:
    enum class Insert
    {
        queued,  // stored (a duplicate of a queued packet replaces it)
        late,    // its sequence number was already released or concealed
    };

    struct Packet
    {
        std::vector<float> samples;
        uint64_t arrivalNs = 0;
        int64_t seq = 0; // unwrapped
    };

    /** Empties the queue and waits for a first packet to fix the next sequence number. */
    void reset();
    /** Empties the queue only. */
    void clear() { queue.clear(); }

    Insert insert(uint32_t seq, std::vector<float> samples, uint64_t arrivalNs = 0);

    /** Releases everything that can be released now, in order; a lost packet is taken to
        hold frameSamples frames.
        release(Packet&): a packet.
        conceal(uint64_t lostPackets, uint64_t lostFrames, size_t concealFrames): a gap.
        due(): true when waiting longer for the missing packet would run the playout short;
        asked again after every step, since each one changes what the reader holds. */
    template <typename Release, typename Conceal, typename Due>
    void drain(int waitForPackets, int maxPackets, int frameSamples, Release&& release, Conceal&& conceal, Due&& due);

    /** Gives up on the next packet while nothing is queued behind it (it is late, or lost
        at the end of a burst): the next sequence number moves on, so that packet counts as
        late should it still come. False while waiting for the first packet or when the
        queue is not empty. */
    bool skipNext();

    uint32_t nextSeq() const { return static_cast<uint32_t>(next); }
    /** The unwrapped sequence number of the last queued packet. */
    int64_t lastQueued() const { return last; }
    size_t size() const { return queue.size(); }
    bool awaitingFirstPacket() const { return awaitingFirst; }

private:
    static constexpr int64_t kRebaseAbove = int64_t { 1 } << 62;
    void rebase();

    bool awaitingFirst = true;
    int64_t next = 0; // the next sequence number, unwrapped
    int64_t last = 0;
    std::map<int64_t, Packet> queue;
};

template <typename Release, typename Conceal, typename Due>
void LiveMicJitterBuffer::drain(int waitForPackets, int maxPackets, int frameSamples, Release&& release,
                                Conceal&& conceal, Due&& due)
{
    const size_t packetFrames = static_cast<size_t>(frameSamples > 1 ? frameSamples : 1);
    const int64_t widestGap = maxPackets > 1 ? maxPackets : 1;
    while (!queue.empty())
    {
        auto first = queue.begin();
        if (first->first == next)
        {
            release(first->second);
            queue.erase(first);
            ++next;
            continue;
        }
        if (first->first < next)
        {
            queue.erase(first);
            continue;
        }
        const auto queued = static_cast<int64_t>(queue.size());
        if (queued < waitForPackets && !due())
            break;

        const int64_t gap = first->first - next;
        if (gap > widestGap)
        {
            conceal(static_cast<uint64_t>(gap), static_cast<uint64_t>(gap) * packetFrames,
                    static_cast<size_t>(widestGap) * packetFrames);
            next = first->first;
            continue;
        }
        conceal(uint64_t { 1 }, static_cast<uint64_t>(packetFrames), packetFrames);
        ++next;
    }
}
