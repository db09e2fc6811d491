#pragma once

// Reads the datagrams waiting on a UDP socket in one system call (recvmmsg), so that a
// sender of many small packets costs one call per batch instead of one per packet, plus the
// read that finds nothing. Each datagram keeps up to 64 KiB, the largest UDP can carry;
// the buffers are reserved once and only the bytes that arrive are ever touched.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

class LiveMicDatagramBatch
{
public:
    static constexpr size_t kDatagramBytes = 65536;

    explicit LiveMicDatagramBatch(size_t capacity);

    LiveMicDatagramBatch(const LiveMicDatagramBatch&) = delete;
    LiveMicDatagramBatch& operator=(const LiveMicDatagramBatch&) = delete;

    /** Takes what is waiting on fd without blocking, at most capacity() datagrams, in place
        of the last batch. Returns how many arrived (0 when none waits or on an error). */
    size_t read(int fd);

    size_t size() const { return count; }
    size_t capacity() const { return slots; }
    const uint8_t* data(size_t i) const { return buffer.get() + i * kDatagramBytes; }
    /** The datagram's length (a longer one is cut to kDatagramBytes). */
    size_t length(size_t i) const { return headers[i].msg_len; }
    /** Its sender; an address family other than AF_INET reads as sin_family. */
    const sockaddr_in& from(size_t i) const { return senders[i]; }
    socklen_t fromLength(size_t i) const { return headers[i].msg_hdr.msg_namelen; }

private:
    size_t slots = 0;
    size_t count = 0;
    std::unique_ptr<uint8_t[]> buffer; // left uninitialised: pages are touched only by what arrives
    std::vector<iovec> vectors;
    std::vector<sockaddr_in> senders;
    std::vector<mmsghdr> headers;
};
