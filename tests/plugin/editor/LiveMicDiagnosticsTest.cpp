// The Live Mic diagnostics report line by line for a known stream, its fallbacks without
// a ring, and the timestamp's offset suffix.

#include "editor/requests/LiveMicDiagnostics.h"
#include "LiveMicIPC.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <memory>

namespace
{
// Starts from value-initialised shared data and sets only what the report prints. The caller owns
// the ring, and the tests that use it hand the report a plain pointer, so it has to outlive the
// call to build.
std::unique_ptr<LiveMicIPC::SharedData> knownRing()
{
    auto h = std::make_unique<LiveMicIPC::SharedData>();
    std::memcpy(h->magic, LiveMicIPC::kMagic, 4);
    h->version = 3;
    h->sampleRate = 48000;
    h->generation = 5;
    // The reader is ahead of the writer here. The report must then give 0 frames available, not
    // the huge number an unsigned 1000 - 1200 would wrap to.
    h->writeIndex = 1000;
    h->readIndex = 1200;
    h->currentRmsDb = -23.46f;
    // These counts differ from those KnownStream puts in the record (1 underrun, 3 late drops), so
    // a report line fed from the wrong source shows up as a mismatch. The trim count is what the
    // "SHM Late Drops" line prints.
    h->underrunCount = 2;
    h->overrunCount = 1;
    h->latencyTrimCount = 9;
    h->activeFlag = 1;
    // 32 bytes of route text and no terminator: only the first 31 count.
    std::memset(h->activeRoute, 0, sizeof(h->activeRoute));
    // The literal has 35 characters and the copy stops after 32, at "k". The expected Route line
    // ends at "j", the 31st.
    std::memcpy(h->activeRoute, "usb_tether_0123456789abcdefghijklmn", 32);
    return h;
}

// Every report line ends in a newline, so splitting leaves one empty token at the end. It is
// checked and dropped, and the result holds exactly the printed lines.
juce::StringArray linesOf(const juce::String& report)
{
    EXPECT_TRUE(report.endsWith("\n"));
    juce::StringArray lines;
    lines.addTokens(report, "\n", "");
    EXPECT_EQ(lines[lines.size() - 1], "");
    lines.remove(lines.size() - 1);
    return lines;
}

// The size checks are ASSERTs, which return from this function before the loop can compare lists
// of different length; the calling test still runs on. Messages count lines from 1.
void expectLines(const juce::String& report, const juce::StringArray& want)
{
    const auto got = linesOf(report);
    ASSERT_EQ(got.size(), 52);
    ASSERT_EQ(want.size(), 52);
    for (int i = 0; i < 52; ++i)
        EXPECT_EQ(got[i], want[i]) << "line " << (i + 1);
}

/** A stream with every line known: the record, the page's values and a mapped ring. */
struct KnownStream
{
    // The body runs after all three members exist. Values written to the record here, or later by
    // a test, still reach the report, because the inputs refer to the record and do not hold a
    // copy.
    KnownStream()
    {
        s.engineConnected = true;
        s.isStreaming = s.active = true;
        s.state = "streaming";
        s.activeRoute = "";
        // Exactly halfway between two tenths, and representable as a float, so rounding goes to
        // the even digit: -18.25 prints as -18.2.
        s.currentRmsDb = -18.25f;
        // The report multiplies this by 100, so it is a fraction despite its name: 0.0125 prints
        // as 1.25%. It agrees with the counts below, 10 lost out of 790 + 10.
        s.packetLossPercent = 0.0125f;
        s.jitterMs = 7;
        s.ringBufferFillMs = 60;
        s.jitterBufferFillMs = 40;
        s.sharedMemoryFillMs = 20;
        s.pluginBufferFillMs = 15;
        s.estimatedLatencyMs = 95;
        s.lastPacketAgeMs = 12;
        s.packetsReceived = 790;
        s.packetsLost = 10;
        // The totals fit together: 790 packets of 20 ms at 48000 Hz are 790 * 960 = 758400 frames,
        // and at 2 bytes a frame 1516800 bytes. Frames read is one packet less, 757440.
        s.bytesReceived = 1516800;
        s.framesWritten = 758400;
        s.framesRead = 757440;
        s.underrunCount = 1;
        s.lateBufferDropCount = 3;
        s.generation = 5;
        s.hostBlockSize = 256;
        s.hostSampleRate = 44100;
        s.pluginReadActive = true;
        s.lastReadAgeMs = 4;
        s.latencyMode = "low";

        in.stateText = "Live";
        in.monitorGainDb = -12.04;
        in.safeMonitoring = true;
        in.header = ring.get();
        in.sharedMemoryStatus = "IPC ready";
        in.ipcFileSize = 192240;
        in.blockTooLarge = false;
        in.timestamp = "2026-12-16T11:05:07.250Z";
    }

    // Members are initialised in this order, so the ring and the record must stay above the inputs
    // that point at them. Copying the struct would leave the copy's inputs tied to the original.
    std::unique_ptr<LiveMicIPC::SharedData> ring = knownRing();
    LiveMicStatusData s;
    LiveMicDiagnostics::Inputs in { s };
};

// The order is the report's own. Other tests here pick lines by position, so a line added to or
// removed from the report shifts their indexes as well as the count of 52.
const juce::StringArray knownStreamLines {
    "=== Quorvin Live Mic Diagnostics ===", "State: Live", "Engine: Connected",
    "Route: usb_tether_0123456789abcdefghij", "Streaming: Yes", "Engine State: streaming", "Stopped By: ", "Stop Reason: ",
    "Sample Rate: 48000 Hz", "Channels: 1", "Mode: low", "Current RMS: -18.2 dB", "Packet Loss: 1.25%", "Jitter: 7 ms",
    "Buffer Fill: 60 ms", "Jitter Buffer Fill: 40 ms", "Shared Memory Fill: 20 ms", "Plugin Buffer Fill: 15 ms",
    "Packet Duration: 20 ms", "Jitter Target: 80 ms", "Est. Latency: 95 ms", "Last Packet Age: 12 ms",
    "Packets Received: 790", "Packets Lost: 10", "Bytes Received: 1516800", "Frames Written: 758400",
    "Frames Read: 757440", "Underruns: 1", "Overruns: 0", "Late Buffer Drops: 3", "Audio Callback Block: 256",
    "Host Sample Rate: 44100", "Plugin Read Active: Yes", "Last Read Age: 4 ms", "Session Generation: 5",
    "Monitor Gain: -12.0 dB", "Safe Monitoring: ON", "SHM Mapped: Yes", "SHM Valid: Yes", "SHM Status: IPC ready",
    "SHM Version: 3 expected 3", "SHM File Size: 192240 expected 192240", "SHM Write Index: 1000",
    "SHM Read Index: 1200", "SHM Frames Available: 0", "SHM Shared RMS: -23.5 dB", "SHM Generation: 5",
    "SHM Underruns: 2", "SHM Overruns: 1", "SHM Late Drops: 9", "Realtime Buffer Overflow: No",
    "Timestamp: 2026-12-16T11:05:07.250Z" };
} // namespace

TEST(LiveMicDiagnostics, KnownStreamLineByLine)
{
    KnownStream known;
    expectLines(LiveMicDiagnostics::build(known.in), knownStreamLines);
}

// Neither a ring nor a file size is given and the record keeps its defaults, so this pins what
// each source falls back to: zeros for the ring's counters, -100.0 dB for levels.
TEST(LiveMicDiagnostics, WithoutARingOrAReply)
{
    LiveMicStatusData s;
    LiveMicDiagnostics::Inputs in { s };
    in.stateText = "Engine Offline";
    in.monitorGainDb = 6.0;
    in.safeMonitoring = false;
    in.sharedMemoryStatus = "IPC missing";
    in.blockTooLarge = true;
    in.timestamp = "T";
    const auto lines = linesOf(LiveMicDiagnostics::build(in));
    ASSERT_EQ(lines.size(), 52);
    // Line numbers count from 1, as in the failure messages, hence the line - 1 below.
    const std::pair<int, const char*> want[] = {
        { 2, "State: Engine Offline" }, { 3, "Engine: Offline" },     { 4, "Route: unknown" },
        { 5, "Streaming: No" },         { 6, "Engine State: idle" },  { 9, "Sample Rate: 48000 Hz" },
        { 11, "Mode: balanced" },       { 12, "Current RMS: -100.0 dB" }, { 13, "Packet Loss: 0.00%" },
        { 19, "Packet Duration: 20 ms" }, { 20, "Jitter Target: 80 ms" }, { 36, "Monitor Gain: 6.0 dB" },
        { 37, "Safe Monitoring: OFF" }, { 38, "SHM Mapped: No" },     { 39, "SHM Valid: No" },
        { 40, "SHM Status: IPC missing" }, { 41, "SHM Version: 0 expected 3" }, { 42, "SHM File Size: 0 expected 192240" },
        { 43, "SHM Write Index: 0" },   { 44, "SHM Read Index: 0" },  { 45, "SHM Frames Available: 0" },
        { 46, "SHM Shared RMS: -100.0 dB" }, { 47, "SHM Generation: 0" }, { 50, "SHM Late Drops: 0" },
        { 51, "Realtime Buffer Overflow: Yes" }, { 52, "Timestamp: T" },
    };
    for (const auto& [line, text] : want)
        EXPECT_EQ(lines[line - 1], text) << "line " << line;
}

TEST(LiveMicDiagnostics, RouteAndRingFallbacks)
{
    struct Case
    {
        const char* recordRoute;
        bool mapped;
        uint64_t writeIndex, readIndex;
        uint32_t version;
        const char* route;
        const char* available;
        const char* valid;
    };
    // Frames available is write minus read, held between 0 and 48000: 100000 - 0 is cut to 48000,
    // 48007 - 7 just reaches it, and 250 - 10 gives 240. Version 2 alone makes the ring invalid,
    // yet its frames are still counted. A route in the record wins over the ring's.
    const Case cases[] = {
        { "", true, 1000, 1200, 3, "Route: usb_tether_0123456789abcdefghij", "SHM Frames Available: 0", "SHM Valid: Yes" },
        { "", false, 0, 0, 3, "Route: unknown", "SHM Frames Available: 0", "SHM Valid: No" },
        { "wifi_lan", true, 100000, 0, 3, "Route: wifi_lan", "SHM Frames Available: 48000", "SHM Valid: Yes" },
        { "wifi_lan", true, 48000 + 7, 7, 2, "Route: wifi_lan", "SHM Frames Available: 48000", "SHM Valid: No" },
        { "remote_p2p", true, 250, 10, 3, "Route: remote_p2p", "SHM Frames Available: 240", "SHM Valid: Yes" },
    };
    for (const auto& c : cases)
    {
        // A fresh ring for each case, so no index or version carries over from the one before.
        auto ring = knownRing();
        ring->writeIndex = c.writeIndex;
        ring->readIndex = c.readIndex;
        ring->version = c.version;
        LiveMicStatusData s;
        s.activeRoute = c.recordRoute;
        LiveMicDiagnostics::Inputs in { s };
        in.header = c.mapped ? ring.get() : nullptr;
        const auto lines = linesOf(LiveMicDiagnostics::build(in));
        EXPECT_EQ(lines[3], c.route);
        EXPECT_EQ(lines[44], c.available);
        EXPECT_EQ(lines[38], c.valid);
    }
}

TEST(LiveMicDiagnostics, TimestampCarriesTheOffsetFromUtc)
{
    // tm counts years from 1900 and months from 0, so 2026 - 1900 and 2 stand for March 2026.
    std::tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 9;
    t.tm_hour = 4;
    t.tm_min = 5;
    t.tm_sec = 7;
    struct Case
    {
        int ms;
        long offsetSeconds;
        const char* want;
    };
    // The clock fields are printed as given and the offset only shapes the suffix. 5 * 3600 + 45 *
    // 60 gives +05:45; -30 minutes must keep its sign although the hour is 00; 59 seconds is under
    // a minute and counts as no offset, so Z.
    const Case cases[] = {
        { 250, 0, "2026-03-09T04:05:07.250Z" },
        { 0, 2 * 3600, "2026-03-09T04:05:07.000+02:00" },
        { 999, -(3 * 3600 + 30 * 60), "2026-03-09T04:05:07.999-03:30" },
        { 5, 5 * 3600 + 45 * 60, "2026-03-09T04:05:07.005+05:45" },
        { 1, -30 * 60, "2026-03-09T04:05:07.001-00:30" },
        { 0, 14 * 3600, "2026-03-09T04:05:07.000+14:00" },
        { 0, 59, "2026-03-09T04:05:07.000Z" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(LiveMicDiagnostics::timestamp(t, c.ms, c.offsetSeconds), c.want) << c.offsetSeconds;

    // The machine's time zone is unknown, so only the shape is checked: 23 characters up to the
    // milliseconds, then Z or an offset whose last part has two digits.
    const auto now = LiveMicDiagnostics::timestampNow();
    ASSERT_GE(now.length(), 24) << now;
    EXPECT_TRUE(now.substring(0, 23).containsOnly("0123456789-T:.")) << now;
    EXPECT_EQ(now.substring(4, 5), "-");
    EXPECT_EQ(now.substring(10, 11), "T");
    EXPECT_EQ(now.substring(19, 20), ".");
    EXPECT_TRUE(now.endsWith("Z") || now.fromLastOccurrenceOf(":", false, false).length() == 2) << now;
}

namespace
{
/** Switches the process to a German locale (decimal comma) for its lifetime. When the
    machine has none installed, one is compiled with localedef into a private folder. */
class CommaLocale
{
public:
    CommaLocale()
    {
        if (activate())
            return;
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("qv-locale", "");
        folder.createDirectory();
        // The compiled locale's folder must carry the very name activate() asks for, since the C
        // library looks for that name under LOCPATH.
        const auto out = folder.getChildFile("de_DE.UTF-8").getFullPathName();
        juce::ChildProcess localedef;
        if (localedef.start(juce::StringArray { "localedef", "-c", "-i", "de_DE", "-f", "UTF-8", out }, 0))
            localedef.waitForProcessToFinish(60000);
        ::setenv("LOCPATH", folder.getFullPathName().toRawUTF8(), 1);
        // Second try, now that LOCPATH points at the compiled locale. If localedef could not run
        // this fails too, and the test finds out through inEffect().
        activate();
    }

    ~CommaLocale()
    {
        // Goes back to the "C" locale, not to whatever was set before. The locale is let go before
        // its files are deleted.
        std::locale::global(std::locale::classic());
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        // The folder is set only when a locale had to be compiled; with an installed one there is
        // nothing to delete.
        if (folder != juce::File())
            folder.deleteRecursively();
    }

    /** True when printf now writes a decimal comma. */
    static bool inEffect()
    {
        char text[16];
        std::snprintf(text, sizeof(text), "%.1f", 1.5);
        return std::strcmp(text, "1,5") == 0;
    }

private:
    static bool activate()
    {
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
            return false;
        // std::locale throws when the C++ library cannot build the named locale. That is tolerated
        // because the C locale is already switched, and printf decides the result.
        try
        {
            std::locale::global(std::locale("de_DE.UTF-8"));
        }
        catch (...)
        {
        }
        return inEffect();
    }

    juce::File folder;
};
} // namespace

TEST(LiveMicDiagnostics, NumbersIgnoreTheHostLocale)
{
    KnownStream known;
    known.in.monitorGainDb = 3.25;
    known.s.packetLossPercent = 0.5f;
    // Built before the switch, as the reference the report under the German locale must equal
    // character for character.
    const auto inC = LiveMicDiagnostics::build(known.in);
    std::tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mday = 1;
    t.tm_sec = 7;

    // Stays in force until the test returns, also when the ASSERT below ends it early.
    const CommaLocale german;
    ASSERT_TRUE(CommaLocale::inEffect()) << "no locale with a decimal comma could be set up";
    const auto report = LiveMicDiagnostics::build(known.in);
    EXPECT_EQ(report, inC);
    // Equality alone would also pass if both reports were wrong in the same way, so fixed texts
    // are checked too. 3.25 is another exact tie and prints as 3.2.
    const auto lines = linesOf(report);
    EXPECT_EQ(lines[11], "Current RMS: -18.2 dB");
    EXPECT_EQ(lines[12], "Packet Loss: 50.00%");
    EXPECT_EQ(lines[35], "Monitor Gain: 3.2 dB");
    EXPECT_EQ(lines[45], "SHM Shared RMS: -23.5 dB");
    EXPECT_EQ(LiveMicDiagnostics::timestamp(t, 250, 0), "2026-01-01T00:00:07.250Z");
    EXPECT_EQ(LiveMicDiagnostics::timestampNow().substring(19, 20), ".");
}
