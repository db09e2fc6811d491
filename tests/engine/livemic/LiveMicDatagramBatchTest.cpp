/*
 * Sends 45 datagrams from two loopback sockets to a third and reads them back in batches. What was
 * sent is recorded in order, and each datagram read is compared with its record by size, sender
 * and content. Everything is sent before the first read, so the batch sizes are predictable: one
 * full batch of 32, then the remaining 13.
 */
#include "livemic/LiveMicDatagramBatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
/** A UDP socket bound to `address` on a free port. */
int boundSocket(const char* address, sockaddr_in& bound)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port 0, which asks the system to choose one.
    bound = {};
    bound.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &bound.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0)
        return -1;
    // Writes the chosen port back into bound, where the test needs it both as the target and to
    // tell the senders apart.
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return fd;
}
} // namespace

TEST(LiveMicDatagramBatch, ReadsWhatWaitsInOrderWithSizesAndSenders)
{
    sockaddr_in receiverAddress {};
    const int receiver = boundSocket("127.0.0.1", receiverAddress);
    ASSERT_GE(receiver, 0);
    const int roomy = 1 << 20; // as far as the system allows: the burst must not be dropped
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &roomy, sizeof roomy);
    sockaddr_in firstAddress {};
    sockaddr_in secondAddress {};
    const int first = boundSocket("127.0.0.1", firstAddress);
    const int second = boundSocket("127.0.0.2", secondAddress);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);

    // Sizes from nothing to the largest datagram (first, while the socket's buffer has room
    // for it), two senders taking turns: 70 in all, more than two batches of 32.
    const std::vector<size_t> sizes = { 0, 1, 39, 41, 73, 1993, 3913 };
    struct Sent
    {
        size_t bytes;
        uint16_t senderPort;
        uint8_t fill;
    };
    std::vector<Sent> sent;
    for (int i = 0; i < 45; ++i)
    {
        // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of
        // UDP header. Later sizes repeat every seven datagrams, so numbers 7, 14 and so on are
        // empty.
        const size_t bytes = i == 0 ? 65507 : sizes[static_cast<size_t>(i) % sizes.size()];
        const bool fromSecond = i % 3 == 2;
        // Fill values run from 1 to 45, so two payloads that changed places would show even at
        // equal sizes.
        const auto fill = static_cast<uint8_t>(i + 1);
        std::vector<uint8_t> payload(bytes, fill);
        ASSERT_EQ(static_cast<ssize_t>(bytes),
                  ::sendto(fromSecond ? second : first, payload.data(), bytes, 0,
                           reinterpret_cast<const sockaddr*>(&receiverAddress), sizeof receiverAddress))
            << i;
        sent.push_back({ bytes, fromSecond ? secondAddress.sin_port : firstAddress.sin_port, fill });
    }

    LiveMicDatagramBatch batch(32);
    EXPECT_EQ(32u, batch.capacity());
    std::vector<size_t> batches;
    size_t at = 0;
    // read returns a count of datagrams, not bytes, so an empty datagram does not end the loop.
    // The receiver is a blocking socket: the loop ends only if read returns 0 instead of waiting
    // once nothing is left.
    while (const size_t got = batch.read(receiver))
    {
        batches.push_back(got);
        ASSERT_EQ(got, batch.size());
        for (size_t i = 0; i < got; ++i, ++at)
        {
            ASSERT_LT(at, sent.size());
            SCOPED_TRACE("datagram " + std::to_string(at));
            EXPECT_EQ(sent[at].bytes, batch.length(i));
            EXPECT_EQ(sizeof(sockaddr_in), batch.fromLength(i));
            EXPECT_EQ(AF_INET, batch.from(i).sin_family);
            // Both ports are in network byte order, so they compare without conversion.
            EXPECT_EQ(sent[at].senderPort, batch.from(i).sin_port);
            const bool second = sent[at].senderPort == secondAddress.sin_port;
            EXPECT_EQ(second ? secondAddress.sin_addr.s_addr : firstAddress.sin_addr.s_addr,
                      batch.from(i).sin_addr.s_addr);
            const std::vector<uint8_t> expected(sent[at].bytes, sent[at].fill);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), batch.data(i)));
        }
    }
    EXPECT_EQ(sent.size(), at);
    EXPECT_EQ((std::vector<size_t> { 32, 13 }), batches);
    EXPECT_EQ(0u, batch.size()) << "a read that found nothing leaves an empty batch";
    // A descriptor that cannot be read counts as nothing read.
    EXPECT_EQ(0u, batch.read(-1));

    ::close(first);
    ::close(second);
    ::close(receiver);
}
