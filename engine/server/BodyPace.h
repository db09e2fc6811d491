#pragma once

// How long a request body may take to arrive. A control body (at most 64 KiB) must be complete
// within a fixed time of its first byte. A take upload must keep up with a minimum rate: each
// byte received pays for 1/rate seconds of its time, a body may bank at most one window of time
// ahead, and it is cut once it falls a whole window behind. Whichever the rule, a body that is
// behind the minimum rate holds its connection's place only until another peer needs it.
//
// The connection's worker feeds the pace as bytes arrive and waits no longer than its cut-off;
// the connection watcher asks, from its own thread, whether the body is behind.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

class BodyPace
{
public:
    using Clock = std::chrono::steady_clock;

    struct Rules
    {
        std::chrono::milliseconds controlDeadline { 10000 }; // from a control body's first byte
        std::chrono::milliseconds uploadWindow { 30000 };    // the lag at which an upload is cut
        uint64_t minimumRate = 16 * 1024;                    // bytes per second
        std::chrono::milliseconds grace { 1000 };            // credit a body starts with
    };

    enum class Kind
    {
        control,
        upload,
    };

    BodyPace() = default;
    explicit BodyPace(Rules rules) : rules(rules) {}

    /** A body starts arriving at `now`, with `received` of its bytes already there. */
    void begin(Clock::time_point now, size_t received);
    /** The body is a take upload: the rate rule cuts it rather than the control deadline. */
    void treatAsUpload() { kind.store(Kind::upload); }
    /** More of the body arrived. */
    void add(size_t bytes, Clock::time_point now);
    /** The body is complete, or no longer read. */
    void end() { active.store(false); }

    bool isActive() const { return active.load(); }

    /** When the body is cut if nothing more arrives; only while active. */
    Clock::time_point cutOff() const;

    /** Whether an active body is behind the minimum rate at `now`. Safe from any thread. */
    bool isBehind(Clock::time_point now) const;

private:
    static int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
    static Clock::time_point at(int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }
    Clock::duration timeFor(size_t bytes) const;

    Rules rules {};
    std::atomic<bool> active { false };
    std::atomic<Kind> kind { Kind::control };
    std::atomic<int64_t> paidUntil { 0 }; // the time the bytes received so far pay for
    Clock::time_point firstByte {};
    bool started = false; // a first byte has arrived
};
