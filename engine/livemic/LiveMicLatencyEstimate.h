#pragma once

// The engine's estimate of Live Mic latency, from the phone's sending a packet to the
// plug-in's playing its first frame, smoothed over packets. Each packet adds up:
//  - its transit beyond the fastest of the last seconds: the phone sends packet n at
//    n x the packet duration on its own clock, so arrival - n x duration, less its recent
//    minimum, is the delay the link added to this packet (the link's fixed delay cannot be
//    told apart from the clocks' offset and is taken as zero, as on a LAN);
//  - its wait in the jitter buffer;
//  - the audio ahead of its first frame in the ring when it is written (writeIndex -
//    readIndex just before it), which the plug-in plays first.
// The packet's own duration is not added: its first frame is played as soon as the audio
// ahead of it has been.
//
// Sequence numbers come from the sender and may jump anywhere. Transits are measured from an
// anchor (a packet's number and arrival) and a packet too far from it in number or time to
// be the same stream starts the measurement afresh from itself; so no sequence of numbers
// can overflow the arithmetic, and after a jump the estimate is again that of the stream
// that follows it.

#include <array>
#include <cstdint>
#include <optional>

class LiveMicLatencyEstimate
{
public:
    void reset(int packetMs);
    /** A packet entered the jitter buffer: its unwrapped sequence number and arrival time. */
    void arrived(int64_t seq, uint64_t arrivalNs);
    /** A packet is written into the ring now, with framesAhead frames unread before it. */
    void written(int64_t seq, uint64_t arrivalNs, uint64_t nowNs, uint64_t framesAhead);
    /** The smoothed latency in ms; nothing before the first written packet. */
    std::optional<int> ms() const;

private:
    static constexpr size_t kBuckets = 4;
    static constexpr uint64_t kBucketNs = 500'000'000;
    static constexpr double kSmoothing = 1.0 / 32.0;

    // Farther from the anchor than this, in packets or in time, a packet starts afresh.
    static constexpr int64_t kMaxSpanPackets = int64_t { 1 } << 24;
    static constexpr uint64_t kMaxSpanNs = uint64_t { 1 } << 60;
    static constexpr int kMaxPacketMs = 1000;
    // No link holds a packet back this long (a session times out after 3 s without one).
    static constexpr int64_t kMaxTransitNs = 10'000'000'000;

    /** The packet's arrival less its schedule, from the anchor; nothing when it is too far. */
    std::optional<int64_t> offsetOf(int64_t seq, uint64_t arrivalNs) const;
    int64_t floor() const;
    void anchorAt(int64_t seq, uint64_t arrivalNs);

    int64_t packetNs = 20'000'000;
    int64_t anchorSeq = 0;
    uint64_t anchorArrivalNs = 0;
    std::array<int64_t, kBuckets> minima {};
    size_t buckets = 0;         // buckets in use
    size_t newest = 0;
    uint64_t newestStartNs = 0;
    double smoothedNs = 0.0;
    uint64_t samples = 0;
    bool measured = false;
};
