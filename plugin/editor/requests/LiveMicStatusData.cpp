/*
 * Turns the engine's JSON status reply into a LiveMicStatusData record. LiveMicStatusReader::read
 * parses the body, then readFields walks the keys in a fixed order through ReplyFields, which
 * converts and saturates numbers, while LocalRing supplies this instance's own ring values as
 * fallbacks for some absent keys. The order matters twice: some fallbacks are fields read earlier,
 * and the first value of the wrong kind ends the walk, leaving what was read so far in the record.
 */
#include "editor/requests/LiveMicStatusData.h"

#include "enginelink/EngineReply.h"
#include "livemic/LiveMicMonitorSource.h"
#include "support/OutsideText.h"
#include "LiveMicIPC.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace
{
using Json = nlohmann::json;

// The three overloads are chosen by argument type and clamp instead of wrapping: 3000000000
// becomes 2147483647.
int32_t saturatedInt32(int64_t v)
{
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

int32_t saturatedInt32(uint64_t v)
{
    // Compared as unsigned, because converting a value above the signed 64-bit range first could
    // make it negative and slip past the limit.
    return v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                          : static_cast<int32_t>(v);
}

/** Truncates toward zero; out-of-range values take the nearest end, NaN gives 0. */
int32_t saturatedInt32(double v)
{
    // NaN compares false with everything, so it would pass both range tests and reach a cast whose
    // result is undefined.
    if (std::isnan(v))
        return 0;
    // Both int32 limits are exact as doubles. What gets past these tests fits after truncation:
    // 2147483646.9 gives 2147483646.
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

uint64_t saturatedUint64(double v)
{
    if (std::isnan(v) || v <= 0.0)
        return 0;
    // The bound is 2 to the 64th, since the largest uint64_t, one less, has no exact double. Every
    // double below the bound fits the cast.
    if (v >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

float nearestFloat(double v)
{
    if (std::isnan(v))
        return 0.0f;
    // Converting a double beyond float's range is undefined, so it is clamped first; 1e300 and
    // infinity both give the largest float.
    constexpr double hi = std::numeric_limits<float>::max();
    return static_cast<float>(v > hi ? hi : (v < -hi ? -hi : v));
}

/** The reply object, read key by key. Each reader returns false when the key is present
    with a value of the wrong kind; an absent key gives the fallback. */
class ReplyFields
{
public:
    // Holds a reference, so the parsed document must outlive this reader.
    explicit ReplyFields(const Json& object) : object(object) {}

    // A key whose value is JSON null counts as present; the typed readers then refuse it as the
    // wrong kind.
    bool present(const char* key) const { return find(key) != nullptr; }

    bool flag(const char* key, bool& out, bool fallback) const
    {
        const auto* v = find(key);
        // Assigns the fallback and returns true: an absent key is no failure. The other readers
        // use the same form.
        if (v == nullptr)
            return out = fallback, true;
        // Strict: 0 and 1 are not taken as booleans, although the int32 and real readers do take
        // booleans as numbers.
        if (! v->is_boolean())
            return false;
        out = v->get<bool>();
        return true;
    }

    bool text(const char* key, juce::String& out, const juce::String& fallback) const
    {
        const auto* v = find(key);
        if (v == nullptr)
            return out = fallback, true;
        if (! v->is_string())
            return false;
        out = OutsideText::fromUtf8(v->get_ref<const std::string&>());
        return true;
    }

    bool int32(const char* key, int32_t& out, int32_t fallback) const
    {
        const auto* v = find(key);
        if (v == nullptr)
            return out = fallback, true;
        // The unsigned test must come first, because is_number_integer is also true for unsigned
        // values. Reading one above the signed 64-bit maximum as int64_t would turn it negative,
        // and it would saturate at the wrong end.
        if (v->is_number_unsigned())
            out = saturatedInt32(v->get<uint64_t>());
        else if (v->is_number_integer())
            out = saturatedInt32(v->get<int64_t>());
        else if (v->is_number_float())
            out = saturatedInt32(v->get<double>());
        else if (v->is_boolean())
            out = v->get<bool>() ? 1 : 0;
        else
            return false;
        return true;
    }

    bool real(const char* key, float& out, float fallback) const
    {
        const auto* v = find(key);
        if (v == nullptr)
            return out = fallback, true;
        // Integers need no clamp, as any 64-bit value is within float's range, but they are
        // rounded: 16777217 becomes 16777216.
        if (v->is_number_unsigned())
            out = static_cast<float>(v->get<uint64_t>());
        else if (v->is_number_integer())
            out = static_cast<float>(v->get<int64_t>());
        else if (v->is_number_float())
            out = nearestFloat(v->get<double>());
        else if (v->is_boolean())
            out = v->get<bool>() ? 1.0f : 0.0f;
        else
            return false;
        return true;
    }

    bool uint64(const char* key, uint64_t& out, uint64_t fallback) const
    {
        const auto* v = find(key);
        if (v == nullptr)
            return out = fallback, true;
        // Unsigned values pass through in full; negative ones become 0, as a counter has no sign.
        // Unlike int32 and real, this reader refuses booleans.
        if (v->is_number_unsigned())
            out = v->get<uint64_t>();
        else if (v->is_number_integer())
            out = v->get<int64_t>() < 0 ? 0 : static_cast<uint64_t>(v->get<int64_t>());
        else if (v->is_number_float())
            out = saturatedUint64(v->get<double>());
        else
            return false;
        return true;
    }

private:
    const Json* find(const char* key) const
    {
        // The pointer refers into the document itself, so it is valid just while that is alive and
        // unchanged. Null means the key is absent, not that its value is JSON null.
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }

    const Json& object;
};

/** What this instance knows of the ring, each value read when it is asked for, from the
    header that was published when the reading began (it stays mapped until the end). */
class LocalRing
{
public:
    explicit LocalRing(const LiveMicMonitorSource& source) : source(source), view(source) {}

    const LiveMicIPC::SharedData* header() const { return view.get(); }

    int32_t pluginBufferFillMs() const
    {
        const auto* h = header();
        // The cast selects the unsigned overload of saturatedInt32, so a large stored value ends
        // at the int32 maximum.
        return h == nullptr ? 0 : saturatedInt32(static_cast<uint64_t>(h->pluginBufferFillMs.load(std::memory_order_acquire)));
    }

    uint64_t latencyTrimCount() const
    {
        const auto* h = header();
        return h == nullptr ? 0 : h->latencyTrimCount.load(std::memory_order_acquire);
    }

    int32_t hostBlockSize() const
    {
        // With a header published, its value is used even if it is 0; the source's own field
        // stands in just when there is none. hostSampleRate follows the same rule.
        if (const auto* h = header())
            return saturatedInt32(static_cast<uint64_t>(h->hostBlockSize.load(std::memory_order_acquire)));
        return source.hostBlockSize;
    }

    int32_t hostSampleRate() const
    {
        if (const auto* h = header())
            return saturatedInt32(static_cast<uint64_t>(h->hostSampleRate.load(std::memory_order_acquire)));
        return saturatedInt32(source.hostSampleRate);
    }

    bool valid() const
    {
        const auto* h = header();
        // The null test must stay first, as the rest reads through the pointer. The result is the
        // fallback for the reply's ipcValid key.
        return h != nullptr && std::memcmp(h->magic, LiveMicIPC::kMagic, 4) == 0 && h->version == LiveMicIPC::kVersion
               && h->sampleRate.load(std::memory_order_relaxed) == LiveMicIPC::kSampleRate;
    }

    int32_t version() const
    {
        const auto* h = header();
        return h == nullptr ? 0 : saturatedInt32(static_cast<uint64_t>(h->version));
    }

    uint64_t fileSize() const
    {
        // A negative size would become a huge number when converted, so it is reported as 0.
        const int64_t size = source.getIpcFileSize();
        return size < 0 ? 0 : static_cast<uint64_t>(size);
    }

private:
    const LiveMicMonitorSource& source;
    const LiveMicMonitorSource::HeaderView view;
};

/** Reads the fields in their fixed order; stops at the first value of the wrong kind. */
bool readFields(const ReplyFields& reply, const LocalRing& ring, LiveMicStatusData& d)
{
    // isStreaming and active stand in for each other. {"active":true} alone sets both fields, and
    // so does {"isStreaming":true} alone; when both keys are present each keeps its own value.
    // Presence is checked separately because the false fallback looks like a real false.
    bool streamingKey = false;
    if (! reply.flag("isStreaming", streamingKey, false))
        return false;
    const bool hasStreamingKey = reply.present("isStreaming");

    bool active = false;
    if (! reply.flag("active", active, streamingKey))
        return false;
    d.active = active;
    d.isStreaming = hasStreamingKey ? streamingKey : active;

    // One && chain, so reading stops at the first failure and the order of the terms is part of
    // the behaviour. state depends on isStreaming settled above, and ringBufferFillMs must precede
    // the two fills that fall back to it: a reply with just ringBufferFillMs 40 gives 40 for all
    // three.
    return reply.text("state", d.state, d.isStreaming ? "streaming" : "idle")
           && reply.text("stoppedBy", d.stoppedBy, {})
           && reply.text("stopReason", d.stopReason, {})
           && reply.real("currentLevelDb", d.currentLevelDb, -100.0f)
           && reply.real("currentRmsDb", d.currentRmsDb, -100.0f)
           && reply.int32("jitterMs", d.jitterMs, 0)
           && reply.real("packetLossPercent", d.packetLossPercent, 0.0f)
           && reply.int32("ringBufferFillMs", d.ringBufferFillMs, 0)
           && reply.int32("sharedMemoryFillMs", d.sharedMemoryFillMs, d.ringBufferFillMs)
           && reply.int32("jitterBufferFillMs", d.jitterBufferFillMs, d.ringBufferFillMs)
           && reply.int32("pluginBufferFillMs", d.pluginBufferFillMs, ring.pluginBufferFillMs())
           && reply.int32("packetDurationMs", d.packetDurationMs, 20)
           && reply.int32("jitterBufferTargetMs", d.jitterBufferTargetMs, 80)
           && reply.int32("estimatedLatencyMs", d.estimatedLatencyMs, 0)
           && reply.int32("lastPacketAgeMs", d.lastPacketAgeMs, 0)
           && reply.int32("packetsReceived", d.packetsReceived, 0)
           && reply.int32("packetsLost", d.packetsLost, 0)
           && reply.uint64("bytesReceived", d.bytesReceived, 0)
           && reply.uint64("framesWritten", d.framesWritten, 0)
           && reply.uint64("framesRead", d.framesRead, 0)
           && reply.uint64("underrunCount", d.underrunCount, 0)
           && reply.uint64("overrunCount", d.overrunCount, 0)
           && reply.uint64("lateBufferDropCount", d.lateBufferDropCount, ring.latencyTrimCount())
           && [&] {
                  // generation falls back to sessionGeneration, which is read first and kept in a
                  // local. A sessionGeneration of the wrong kind stops the walk even when
                  // generation itself is good.
                  uint64_t sessionGeneration = 0;
                  return reply.uint64("sessionGeneration", sessionGeneration, 0)
                         && reply.uint64("generation", d.generation, sessionGeneration);
              }()
           && reply.int32("sampleRate", d.sampleRate, 48000)
           && reply.int32("channels", d.channels, 1)
           && reply.text("latencyMode", d.latencyMode, "balanced")
           && reply.text("activeRoute", d.activeRoute, "unknown")
           && [&] {
                  // These two come from the local ring or source, never from the reply. Returning
                  // true keeps the chain going; after an earlier failure this step is not reached
                  // and both keep their constructed values.
                  d.hostBlockSize = ring.hostBlockSize();
                  d.hostSampleRate = ring.hostSampleRate();
                  return true;
              }()
           && reply.flag("ipcValid", d.ipcValid, ring.valid())
           && reply.int32("ipcVersion", d.ipcVersion, ring.version())
           && reply.int32("ipcExpectedVersion", d.ipcExpectedVersion, 3)
           && reply.uint64("ipcFileSize", d.ipcFileSize, ring.fileSize())
           && reply.uint64("ipcExpectedSize", d.ipcExpectedSize, static_cast<uint64_t>(LiveMicIPC::kFileSize))
           && reply.flag("pluginReadActive", d.pluginReadActive, false)
           && reply.uint64("lastReadAgeMs", d.lastReadAgeMs, 0);
}
} // namespace

LiveMicStatusReader::LiveMicStatusReader(const LiveMicMonitorSource& s) : source(s) {}

LiveMicStatusData LiveMicStatusReader::read(const juce::String& body, bool engineConnected) const
{
    LiveMicStatusData record;
    record.engineConnected = engineConnected;
    // Without a body the record holds constructed values plus the connection flag, so the caller
    // gets a usable record in either case.
    if (body.isEmpty())
        return record;

    const auto document = EngineReply::parse(body.toStdString());
    // Text that does not parse and JSON that is not an object, such as an array, are treated like
    // an empty reply.
    if (document.is_discarded() || ! document.is_object())
        return record;

    // A failure leaves the failing field and every later one at its constructed value;
    // fields are assigned in reading order, so a partial read needs no undoing.
    LiveMicStatusData filled = record;
    // The result is ignored on purpose, since a partly filled record is still returned. Both
    // temporaries live until the call ends, so a single header view serves the whole reading.
    readFields(ReplyFields(document), LocalRing(source), filled);
    return filled;
}
