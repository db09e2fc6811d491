// The Live Mic status reply read into its record: defaults of both kinds, the local
// values taken from this instance's ring, strict key kinds and saturating conversions.

#include "LiveMicRingFixture.h"

#include "livemic/LiveMicMonitorSource.h"
#include "editor/requests/LiveMicStatusData.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <limits>

using qvtest::LiveMicRingFixture;

namespace
{
/** What a parsed reply without any key yields, with the ring fixture's local values. */
LiveMicStatusData parsedDefaults(bool mapped, uint64_t fileSize)
{
    // Builds the expected record by hand from literals, so a wrong default in the reader can't
    // slip into the expectation too.
    LiveMicStatusData d;
    d.engineConnected = true;
    // The mapped values are the ring's own: fill 35 ms, 4 late drops, block 256, rate 44100. With
    // no ring mapped the counts fall to 0, while block size and rate come from the source's own
    // members, which the calling test sets to 512 and 96000.7; the rate is expected cut to 96000.
    d.pluginBufferFillMs = mapped ? 35 : 0;
    d.lateBufferDropCount = mapped ? 4 : 0;
    d.hostBlockSize = mapped ? 256 : 512;
    d.hostSampleRate = mapped ? 44100 : 96000;
    d.ipcValid = mapped;
    d.ipcVersion = mapped ? 3 : 0;
    // The expected version and size hold with or without a mapping, because they state what this
    // side wants and not what it found.
    d.ipcExpectedVersion = 3;
    d.ipcFileSize = fileSize;
    d.ipcExpectedSize = 192240;
    return d;
}

// Flattens a record into one line of name=value pairs, so a single EXPECT_EQ compares the listed
// fields and a failure prints them by name. A field added to the record has to be added here as
// well, or a difference in it goes unnoticed.
std::string describe(const LiveMicStatusData& d)
{
    juce::String s;
    // The value parameter is a plain auto copy, so decltype gives the bare type even though d is
    // const. Taken by const reference, it would match none of the branches below and strings would
    // lose their quotes.
    const auto add = [&s](const char* name, auto value) {
        if constexpr (std::is_same_v<decltype(value), juce::String>)
            s << name << "=\"" << value << "\" ";
        else if constexpr (std::is_same_v<decltype(value), bool>)
            s << name << "=" << (value ? "true" : "false") << " ";
        else if constexpr (std::is_same_v<decltype(value), uint64_t>)
            s << name << "=" << juce::String(static_cast<juce::uint64>(value)) << " ";
        else
            s << name << "=" << juce::String(value) << " ";
    };
    add("engineConnected", d.engineConnected);
    add("isStreaming", d.isStreaming);
    add("active", d.active);
    add("state", d.state);
    add("stoppedBy", d.stoppedBy);
    add("stopReason", d.stopReason);
    add("currentLevelDb", d.currentLevelDb);
    add("currentRmsDb", d.currentRmsDb);
    add("packetsReceived", d.packetsReceived);
    add("packetsLost", d.packetsLost);
    add("packetLossPercent", d.packetLossPercent);
    add("jitterMs", d.jitterMs);
    add("estimatedLatencyMs", d.estimatedLatencyMs);
    add("ringBufferFillMs", d.ringBufferFillMs);
    add("jitterBufferFillMs", d.jitterBufferFillMs);
    add("sharedMemoryFillMs", d.sharedMemoryFillMs);
    add("pluginBufferFillMs", d.pluginBufferFillMs);
    add("packetDurationMs", d.packetDurationMs);
    add("jitterBufferTargetMs", d.jitterBufferTargetMs);
    add("lastPacketAgeMs", d.lastPacketAgeMs);
    add("bytesReceived", d.bytesReceived);
    add("framesWritten", d.framesWritten);
    add("framesRead", d.framesRead);
    add("underrunCount", d.underrunCount);
    add("overrunCount", d.overrunCount);
    add("lateBufferDropCount", d.lateBufferDropCount);
    add("generation", d.generation);
    add("hostBlockSize", d.hostBlockSize);
    add("hostSampleRate", d.hostSampleRate);
    add("ipcValid", d.ipcValid);
    add("ipcVersion", d.ipcVersion);
    add("ipcExpectedVersion", d.ipcExpectedVersion);
    add("ipcFileSize", d.ipcFileSize);
    add("ipcExpectedSize", d.ipcExpectedSize);
    add("pluginReadActive", d.pluginReadActive);
    add("lastReadAgeMs", d.lastReadAgeMs);
    add("sampleRate", d.sampleRate);
    add("channels", d.channels);
    add("latencyMode", d.latencyMode);
    add("activeRoute", d.activeRoute);
    return s.toStdString();
}
} // namespace

TEST(LiveMicStatusReader, RepliesGiveTheirRecords)
{
    LiveMicRingFixture ring;
    // Set apart from the ring's 256 and 44100, so the result shows which of the two places a value
    // came from. The fraction in 96000.7 shows that the rate is truncated and not rounded.
    ring.source->hostBlockSize = 512;
    ring.source->hostSampleRate = 96000.7;

    struct Case
    {
        const char* body;
        bool mapped;
        // Holds just the differences from parsedDefaults; an empty function means that the
        // defaults stand unchanged.
        std::function<void(LiveMicStatusData&)> expect;
    };
    // These are constexpr, so the lambdas below can use their values without capturing them.
    constexpr auto i32max = std::numeric_limits<int32_t>::max();
    constexpr auto i32min = std::numeric_limits<int32_t>::min();
    constexpr auto u64max = std::numeric_limits<uint64_t>::max();
    // Related keys stand in for one another when one is absent: active alone also sets
    // isStreaming, sessionGeneration fills generation, and ringBufferFillMs fills the jitter and
    // shared memory fills. A key that is present wins, so isStreaming false stays false beside
    // active true. Numbers are cut towards zero, 12.7 to 12 and -12.7 to -12, and out of range
    // values stop at the limit of the field.
    const Case cases[] = {
        { "{}", true, {} },
        { "{}", false, {} },
        { R"({"isStreaming":true})", true, [](auto& d) { d.isStreaming = d.active = true, d.state = "streaming"; } },
        { R"({"active":true})", true, [](auto& d) { d.isStreaming = d.active = true, d.state = "streaming"; } },
        { R"({"isStreaming":false,"active":true})", true, [](auto& d) { d.active = true; } },
        { R"({"sessionGeneration":7})", true, [](auto& d) { d.generation = 7; } },
        { R"({"sessionGeneration":7,"generation":9})", true, [](auto& d) { d.generation = 9; } },
        { R"({"ringBufferFillMs":40})", true, [](auto& d) { d.ringBufferFillMs = d.jitterBufferFillMs = d.sharedMemoryFillMs = 40; } },
        { R"({"ringBufferFillMs":40,"jitterBufferFillMs":10})", true,
          [](auto& d) { d.ringBufferFillMs = d.sharedMemoryFillMs = 40, d.jitterBufferFillMs = 10; } },
        { R"({"packetLossPercent":0.25,"jitterMs":12.7})", true, [](auto& d) { d.packetLossPercent = 0.25f, d.jitterMs = 12; } },
        { R"({"jitterMs":-12.7,"estimatedLatencyMs":1e12,"lastPacketAgeMs":-1e12,"packetsReceived":18446744073709551615})", true,
          [](auto& d) { d.jitterMs = -12, d.estimatedLatencyMs = i32max, d.lastPacketAgeMs = i32min, d.packetsReceived = i32max; } },
        { R"({"bytesReceived":-5,"framesWritten":1e30,"framesRead":2.9,"underrunCount":18446744073709551615})", true,
          [=](auto& d) { d.bytesReceived = 0, d.framesWritten = u64max, d.framesRead = 2, d.underrunCount = u64max; } },
        { R"({"currentLevelDb":1e300,"currentRmsDb":-1e300})", true,
          [](auto& d) {
              // 1e300 doesn't fit a float, and the result must be the largest finite value, not
              // infinity.
              d.currentLevelDb = std::numeric_limits<float>::max();
              d.currentRmsDb = -std::numeric_limits<float>::max();
          } },
        { R"({"stoppedBy":"plugin","stopReason":"user_stop","state":"stopped","latencyMode":"low","activeRoute":"wifi_lan"})", true,
          [](auto& d) { d.stoppedBy = "plugin", d.stopReason = "user_stop", d.state = "stopped", d.latencyMode = "low", d.activeRoute = "wifi_lan"; } },
        // The 32-bit integer and float fields take JSON true and false as 1 and 0, and the
        // reading goes on past them.
        { R"({"isStreaming":true,"currentLevelDb":true,"jitterMs":5})", true,
          [](auto& d) { d.isStreaming = d.active = true, d.state = "streaming", d.currentLevelDb = 1.0f, d.jitterMs = 5; } },
        { R"({"currentRmsDb":false,"packetLossPercent":true,"jitterMs":false,"ringBufferFillMs":true,"packetDurationMs":false,"sampleRate":true,"channels":false,"ipcVersion":true,"ipcExpectedVersion":false,"lastReadAgeMs":7})",
          true,
          [](auto& d) {
              // A true for ringBufferFillMs counts as 1 and is carried into the two fills that
              // fall back on it.
              d.currentRmsDb = 0.0f, d.packetLossPercent = 1.0f, d.jitterMs = 0, d.ringBufferFillMs = d.jitterBufferFillMs = d.sharedMemoryFillMs = 1;
              d.packetDurationMs = 0, d.sampleRate = 1, d.channels = 0, d.ipcVersion = 1, d.ipcExpectedVersion = 0, d.lastReadAgeMs = 7;
          } },
        { R"({"ipcValid":false,"ipcVersion":2,"ipcExpectedVersion":3,"ipcFileSize":5,"ipcExpectedSize":192240,"pluginReadActive":true,"lastReadAgeMs":12})",
          true, [](auto& d) { d.ipcValid = false, d.ipcVersion = 2, d.ipcFileSize = 5, d.pluginReadActive = true, d.lastReadAgeMs = 12; } },
    };
    for (const auto& c : cases)
    {
        // The mapping changes from case to case and has to be set before the expectation is built,
        // since the file size is asked of the source in that state.
        ring.map(c.mapped);
        auto want = parsedDefaults(c.mapped, static_cast<uint64_t>(ring.source->getIpcFileSize()));
        // Calling an empty std::function throws std::bad_function_call, hence the check.
        if (c.expect)
            c.expect(want);
        const auto got = LiveMicStatusReader(*ring.source).read(c.body, true);
        EXPECT_EQ(describe(got), describe(want)) << c.body;
    }
}

TEST(LiveMicStatusReader, UnusableRepliesGiveTheConstructedRecord)
{
    LiveMicRingFixture ring;
    // With a ring mapped, the local values are there to be taken, so their absence from the result
    // means that the reader gave up before using them.
    ring.map(true);
    // The last: a reply nested 10,000 deep, which no engine writes.
    const auto deep = "{\"isStreaming\":true,\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
    // The list holds const char pointers, which is why deep goes in through c_str(). It covers
    // empty text, roots that aren't objects, plain text, a trailing comma, a comment and a missing
    // closing brace.
    for (const juce::String body : { "", "[]", "[{\"isStreaming\":true}]", "Private LAN access only", "{\"a\":1,}", "{/*c*/}", "null", "7",
                                     "{\"isStreaming\":true", "\"text\"", deep.c_str() })
    {
        // The connected flag comes from the caller and not from the reply, so it must survive a
        // reply that can't be used.
        for (const bool connected : { false, true })
        {
            LiveMicStatusData want;
            want.engineConnected = connected;
            const auto got = LiveMicStatusReader(*ring.source).read(body, connected);
            EXPECT_EQ(describe(got), describe(want)) << body;
            // Stated as plain zeros on top of the comparison: a usable reply would give 3 and 256
            // here from the mapped ring.
            EXPECT_EQ(got.ipcExpectedVersion, 0);
            EXPECT_EQ(got.hostBlockSize, 0);
        }
    }
}

TEST(LiveMicStatusReader, AValueOfTheWrongKindEndsTheReading)
{
    LiveMicRingFixture ring;
    ring.map(true);

    struct Case
    {
        const char* body;
        std::function<void(LiveMicStatusData&)> expect;
    };
    // What isStreaming true gives when no state key is read; shared by the cases that fail later
    // on.
    const auto streaming = [](LiveMicStatusData& d) { d.isStreaming = d.active = true, d.state = "streaming"; };
    // Fields are read in the reader's own order, not that of the body. With a bad bytesReceived,
    // jitterMs is still read although it follows in the text, and the plugin fill of 35 is set,
    // but the late drop count stays 0. A bad active likewise keeps the valid isStreaming after it
    // from being taken.
    const Case cases[] = {
        { R"({"isStreaming":true,"currentLevelDb":null,"jitterMs":5})", streaming },
        // The unsigned 64-bit counters take numbers only.
        { R"({"isStreaming":true,"currentLevelDb":-3,"bytesReceived":true,"jitterMs":5})",
          [&](auto& d) { streaming(d), d.currentLevelDb = -3, d.jitterMs = 5, d.pluginBufferFillMs = 35; } },
        { R"({"isStreaming":true,"lastReadAgeMs":false})",
          [&](auto& d) {
              // The last field fails: everything before it is read.
              d = parsedDefaults(true, static_cast<uint64_t>(ring.source->getIpcFileSize()));
              // The assignment above replaces the whole record, so the streaming fields have to be
              // set after it.
              streaming(d);
          } },
        { R"({"active":"yes","isStreaming":true})", {} },
        { R"({"isStreaming":1,"active":true})", {} },
        { R"({"state":7,"isStreaming":true})", [](auto& d) { d.isStreaming = d.active = true; } },
        { R"({"isStreaming":true,"bytesReceived":"12","jitterMs":4})",
          [&](auto& d) { streaming(d), d.jitterMs = 4, d.pluginBufferFillMs = 35; } },
        { R"({"ipcValid":1})",
          [](auto& d) {
              // The host values come before ipcValid in the reading and are kept; the version and
              // size fields after it stay at their constructed values, even the expected version.
              d.pluginBufferFillMs = 35, d.lateBufferDropCount = 4, d.hostBlockSize = 256, d.hostSampleRate = 44100;
          } },
    };
    for (const auto& c : cases)
    {
        // Starts from the constructed record and not from parsedDefaults, because fields past the
        // failure don't even receive their defaults.
        LiveMicStatusData want;
        want.engineConnected = true;
        if (c.expect)
            c.expect(want);
        const auto got = LiveMicStatusReader(*ring.source).read(c.body, true);
        EXPECT_EQ(describe(got), describe(want)) << c.body;
    }
}
