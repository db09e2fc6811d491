#pragma once

// Puts Live Mic packets back into sequence order. A missing packet is waited for until
// `targetPackets` packets are queued behind it (never by time), then concealed with one
// packet of silence. A gap wider than the profile's `maxPackets` is not concealed packet by
// packet: the buffer resynchronises to the lowest queued packet, counts the whole gap as lost
// at once and asks for a bounded amount of silence. Sequence numbers are 32-bit and wrap:
// they are compared by their distance from the next expected one.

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

    /** Empties the queue and waits for a first packet to fix the next sequence number. */
    void reset();
    /** Empties the queue only. */
    void clear() { queue.clear(); }

    Insert insert(uint32_t seq, std::vector<float> samples);

    /** Releases everything that can be released now, in order.
        release(const std::vector<float>&): a packet's samples.
        conceal(uint64_t lostPackets, uint64_t lostFrames, size_t silenceFrames): a gap. */
    template <typename Release, typename Conceal>
    void drain(int targetPackets, int maxPackets, int frameSamples, Release&& release, Conceal&& conceal);

    uint32_t nextSeq() const { return static_cast<uint32_t>(next); }
    size_t size() const { return queue.size(); }
    bool awaitingFirstPacket() const { return awaitingFirst; }

private:
    bool awaitingFirst = true;
    int64_t next = 0; // the next sequence number, unwrapped
    std::map<int64_t, std::vector<float>> queue;
};

template <typename Release, typename Conceal>
void LiveMicJitterBuffer::drain(int targetPackets, int maxPackets, int frameSamples, Release&& release,
                                Conceal&& conceal)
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
        if (queued < targetPackets && queued < maxPackets)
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
