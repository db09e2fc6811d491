/*
 * Fills a fixed set of datagram slots from a socket with one non-blocking recvmmsg, tried again
 * when a signal interrupts it. The slots hold their contents until the next read overwrites them.
 */
#include "livemic/LiveMicDatagramBatch.h"

#include <cerrno>
#include <cstring>

LiveMicDatagramBatch::LiveMicDatagramBatch(size_t capacity)
    : slots(capacity > 0 ? capacity : 1),
      buffer(new uint8_t[(capacity > 0 ? capacity : 1) * kDatagramBytes]),
      vectors(slots),
      senders(slots),
      headers(slots)
{
}

size_t LiveMicDatagramBatch::read(int fd)
{
    count = 0;
    if (fd < 0)
        return 0;
    for (size_t i = 0; i < slots; ++i)
    {
        vectors[i].iov_base = buffer.get() + i * kDatagramBytes;
        vectors[i].iov_len = kDatagramBytes;
        std::memset(&senders[i], 0, sizeof senders[i]);
        std::memset(&headers[i], 0, sizeof headers[i]);
        headers[i].msg_hdr.msg_name = &senders[i];
        // The kernel replaces msg_namelen with the length of the address it wrote, so the full
        // size has to be set again before each read.
        headers[i].msg_hdr.msg_namelen = sizeof senders[i];
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    int got = -1;
    do
        got = ::recvmmsg(fd, headers.data(), static_cast<unsigned int>(slots), MSG_DONTWAIT, nullptr);
    while (got < 0 && errno == EINTR);
    count = got > 0 ? static_cast<size_t>(got) : 0;
    return count;
}
