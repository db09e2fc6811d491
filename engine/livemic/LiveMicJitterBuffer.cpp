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
    // Distance from the next expected number, taken modulo 2^32 as a signed value.
    const auto distance = static_cast<int32_t>(seq - static_cast<uint32_t>(next));
    if (distance < 0)
        return Insert::late;
    last = next + distance;
    queue[last] = Packet { std::move(samples), arrivalNs, last };
    return Insert::queued;
}

bool LiveMicJitterBuffer::skipNext()
{
    if (awaitingFirst || !queue.empty())
        return false;
    ++next;
    return true;
}
