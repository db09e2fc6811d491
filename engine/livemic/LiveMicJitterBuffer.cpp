#include "livemic/LiveMicJitterBuffer.h"

void LiveMicJitterBuffer::reset()
{
    queue.clear();
    awaitingFirst = true;
    next = 0;
    last = 0;
}

LiveMicJitterBuffer::Insert LiveMicJitterBuffer::insert(uint32_t seq, std::vector<float> samples, uint64_t arrivalNs)
{
    if (awaitingFirst)
    {
        awaitingFirst = false;
        next = seq;
    }
    // Unwrapped numbers grow by up to 2^31 a packet: long before they could overflow, they
    // are moved back by a multiple of 2^32 (which keeps every number's low 32 bits).
    if (next > kRebaseAbove)
        rebase();
    // Distance from the next expected number, taken modulo 2^32 as a signed value.
    const auto distance = static_cast<int32_t>(seq - static_cast<uint32_t>(next));
    if (distance < 0)
        return Insert::late;
    last = next + distance;
    queue[last] = Packet { std::move(samples), arrivalNs, last };
    return Insert::queued;
}

void LiveMicJitterBuffer::rebase()
{
    const int64_t shift = next & ~int64_t { 0xFFFFFFFF };
    next -= shift;
    last -= shift;
    std::map<int64_t, Packet> moved;
    while (!queue.empty())
    {
        auto node = queue.extract(queue.begin());
        node.key() -= shift;
        node.mapped().seq -= shift;
        moved.insert(std::move(node));
    }
    queue.swap(moved);
}

bool LiveMicJitterBuffer::skipNext()
{
    if (awaitingFirst || !queue.empty())
        return false;
    ++next;
    return true;
}
