// The VST3 layer's splitting of a host's process call into pieces, against a processor of
// the test's own that records every piece: the pieces' sizes and channels (the host's, moved
// on, every channel ending on a guard page), where a block holding a parameter change cuts,
// the points and events each piece sees and the events it adds, the process context moved
// on, the silence flags, the calls it cannot split, and no allocation on the way.

#include "vst3/ProcessSplitter.h"
#include "GuardPagedChannels.h"
#include "RealtimeProbe.h"

#include <pluginterfaces/base/funknown.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace Steinberg::Vst
{
// The SDK headers only declare these interface ids. A program that uses them has to define each
// once, or it does not link.
DEF_CLASS_IID(IAudioProcessor)
DEF_CLASS_IID(IParameterChanges)
DEF_CLASS_IID(IParamValueQueue)
DEF_CLASS_IID(IEventList)
} // namespace Steinberg::Vst

using namespace Steinberg;
using namespace Steinberg::Vst;
using quorvin::vst3::ProcessSplitter;

namespace
{
// The shared queryInterface answer of the test's objects. The out pointer is cleared before the
// refusal, as callers of this kind of interface may rely on it being null.
tresult none(void** object)
{
    *object = nullptr;
    return kNoInterface;
}

/** A host's parameter changes: points per parameter. */
class Changes final : public IParameterChanges
{
public:
    // One parameter's points, kept in the order they were added and not sorted by offset.
    class Queue final : public IParamValueQueue
    {
    public:
        explicit Queue(ParamID parameter) : id(parameter) {}
        ParamID PLUGIN_API getParameterId() override { return id; }
        int32 PLUGIN_API getPointCount() override { return static_cast<int32>(points.size()); }
        tresult PLUGIN_API getPoint(int32 index, int32& offset, ParamValue& value) override
        {
            // A bad index leaves both outputs untouched, so a caller that ignores the result keeps
            // its earlier values.
            if (index < 0 || index >= getPointCount())
                return kInvalidArgument;
            offset = points[static_cast<size_t>(index)].first;
            value = points[static_cast<size_t>(index)].second;
            return kResultOk;
        }
        tresult PLUGIN_API addPoint(int32 offset, ParamValue value, int32& index) override
        {
            points.emplace_back(offset, value);
            index = getPointCount() - 1;
            return kResultOk;
        }
        tresult PLUGIN_API queryInterface(const TUID, void** object) override { return none(object); }
        // The test's objects live on the stack or inside vectors, so reference counts are ignored
        // and release never deletes anything.
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }

        ParamID id;
        std::vector<std::pair<int32, ParamValue>> points;
    };

    // Looks the queue up again on each call and keeps no pointer to it, because adding a new
    // parameter can move the queues in memory.
    void add(ParamID id, int32 offset, ParamValue value)
    {
        int32 index = 0, point = 0;
        addParameterData(id, index)->addPoint(offset, value, point);
    }
    int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(queues.size()); }
    IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        // The pointer leads into the vector and is good only until another parameter is added. The
        // tests add all their changes before they start a process call.
        return index >= 0 && index < getParameterCount() ? &queues[static_cast<size_t>(index)] : nullptr;
    }
    IParamValueQueue* PLUGIN_API addParameterData(const ParamID& id, int32& index) override
    {
        // A parameter already present gets its existing queue back, so there is one queue per id,
        // in the order the ids first appeared.
        for (size_t i = 0; i < queues.size(); ++i)
            if (queues[i].id == id)
            {
                index = static_cast<int32>(i);
                return &queues[i];
            }
        queues.emplace_back(id);
        index = getParameterCount() - 1;
        return &queues.back();
    }
    tresult PLUGIN_API queryInterface(const TUID, void** object) override { return none(object); }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    std::vector<Queue> queues;
};

/** A host's event list. */
class Events final : public IEventList
{
public:
    int32 PLUGIN_API getEventCount() override { return static_cast<int32>(list.size()); }
    tresult PLUGIN_API getEvent(int32 index, Event& e) override
    {
        if (index < 0 || index >= getEventCount())
            return kInvalidArgument;
        e = list[static_cast<size_t>(index)];
        return kResultOk;
    }
    tresult PLUGIN_API addEvent(Event& e) override
    {
        // This can grow the vector and so allocate, which is why the allocation test reserves room
        // in its output list first.
        list.push_back(e);
        return kResultOk;
    }
    tresult PLUGIN_API queryInterface(const TUID, void** object) override { return none(object); }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    std::vector<Event> list;
};

// The event starts zeroed, and the pitch serves the tests as a label by which an event is
// recognised after it has been moved.
Event eventAt(int32 offset, int16 pitch)
{
    Event e {};
    e.type = Event::kNoteOnEvent;
    e.sampleOffset = offset;
    e.noteOn.pitch = pitch;
    return e;
}

/** What a processor saw of one piece. */
struct Piece
{
    int32 frames = 0;
    // Only the addresses matter: the tests compare them with the host's channels and never read
    // through them.
    std::vector<const void*> inputs, outputs;
    // Each entry is the parameter id, then the offset and value, with the offset as the piece saw
    // it, counted from the piece's own first frame.
    std::vector<std::pair<ParamID, std::pair<int32, ParamValue>>> points;
    std::vector<std::pair<int32, int16>> events;
    bool hadOutputChanges = false;
    ProcessContext context {};
    // Taken from the first input bus only.
    uint64 inputSilence = 0;
};

/** Records each piece (into storage made beforehand: recording allocates nothing), writes
    every output frame from its input (twice the input, plus the piece's number), adds one
    event at offset 3 of each piece and sets the output's silence flags it is told to. */
class Recorder final : public IAudioProcessor
{
public:
    // Everything a recording needs is allocated here. A piece that saw more than 8 channels, 16
    // points or 16 events would make its vectors grow, and that would show up as an allocation
    // made during the split.
    Recorder() : spare(capacity)
    {
        pieces.reserve(capacity);
        for (auto& p : spare)
        {
            p.inputs.reserve(8);
            p.outputs.reserve(8);
            p.points.reserve(16);
            p.events.reserve(16);
        }
    }

    tresult PLUGIN_API process(ProcessData& data) override
    {
        // Stops before the reserved room is used up, as one more push_back would reallocate and
        // leave references to pieces dangling.
        if (pieces.size() == capacity)
            return kResultFalse;
        // Moving a prepared Piece hands over its reserved vectors without allocating. After
        // pieces.clear() the first spares have already been moved from, so a second run grows its
        // vectors again; this matters only where allocations are counted.
        pieces.push_back(std::move(spare[pieces.size()]));
        Piece& p = pieces.back();
        p.frames = data.numSamples;
        // Channels are listed flat, all of the first bus before those of the next.
        for (int32 b = 0; b < data.numInputs; ++b)
            for (int32 c = 0; c < data.inputs[b].numChannels; ++c)
                p.inputs.push_back(data.inputs[b].channelBuffers32[c]);
        if (data.numInputs > 0)
            p.inputSilence = data.inputs[0].silenceFlags;
        // The piece's number, counted from 0, goes into each sample it writes, so the output shows
        // which piece produced a frame.
        const auto number = static_cast<float>(pieces.size() - 1);
        for (int32 b = 0; b < data.numOutputs; ++b)
        {
            for (int32 c = 0; c < data.outputs[b].numChannels; ++c)
            {
                float* out = data.outputs[b].channelBuffers32[c];
                p.outputs.push_back(out);
                // Input is taken from the same bus and channel number as the output, so a call
                // must have at least as many inputs as outputs.
                const float* in = data.inputs[b].channelBuffers32[c];
                // Touches every frame of the piece, so a piece that reached past the host's
                // channels would run into the guard page and fault at once.
                for (int32 i = 0; i < data.numSamples; ++i)
                    out[i] = 2.0f * in[i] + number;
            }
            // Pieces beyond the end of the list use its first entry, so the default list of a
            // single 0 serves any number of pieces.
            const size_t k = pieces.size() - 1;
            data.outputs[b].silenceFlags = silenceToSet[k < silenceToSet.size() ? k : 0];
        }
        // Reads the changes through the interface, as a real processor would, so counts, indices
        // and offsets are all tested the way a plug-in meets them.
        if (auto* changes = data.inputParameterChanges)
            for (int32 q = 0; q < changes->getParameterCount(); ++q)
            {
                auto* queue = changes->getParameterData(q);
                for (int32 i = 0; i < queue->getPointCount(); ++i)
                {
                    int32 offset = 0;
                    ParamValue value = 0.0;
                    queue->getPoint(i, offset, value);
                    p.points.push_back({ queue->getParameterId(), { offset, value } });
                }
            }
        if (auto* events = data.inputEvents)
            for (int32 i = 0; i < events->getEventCount(); ++i)
            {
                Event e {};
                events->getEvent(i, e);
                p.events.push_back({ e.sampleOffset, e.noteOn.pitch });
            }
        if (auto* events = data.outputEvents)
        {
            // The offset counts from the piece's start and the pitch is the piece's number, so the
            // test can see both where the event ends up in the call and which piece sent it.
            Event e = eventAt(3, static_cast<int16>(pieces.size() - 1));
            events->addEvent(e);
        }
        p.hadOutputChanges = data.outputParameterChanges != nullptr;
        // Copied by value, since the structure behind the pointer may change from one piece to the
        // next.
        if (data.processContext != nullptr)
            p.context = *data.processContext;
        return kResultOk;
    }

    // The rest of the interface only has to exist; these answers are fixed and record nothing.
    tresult PLUGIN_API setBusArrangements(SpeakerArrangement*, int32, SpeakerArrangement*, int32) override { return kResultOk; }
    tresult PLUGIN_API getBusArrangement(BusDirection, int32, SpeakerArrangement&) override { return kResultOk; }
    tresult PLUGIN_API canProcessSampleSize(int32) override { return kResultOk; }
    uint32 PLUGIN_API getLatencySamples() override { return 0; }
    tresult PLUGIN_API setupProcessing(ProcessSetup&) override { return kResultOk; }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    uint32 PLUGIN_API getTailSamples() override { return 0; }
    tresult PLUGIN_API queryInterface(const TUID, void** object) override { return none(object); }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    // The largest split in these tests makes 129 pieces, well below this.
    static constexpr size_t capacity = 1000;
    std::vector<Piece> spare; // storage for the pieces, made beforehand
    std::vector<Piece> pieces;
    std::vector<uint64> silenceToSet { 0 };
};

/** A stereo call of `frames` frames into channels that end on guard pages. */
struct Call
{
    explicit Call(int32 frames) : in(2, frames), out(2, frames)
    {
        for (int c = 0; c < 2; ++c)
            for (int32 i = 0; i < frames; ++i)
            {
                // Values differ between channels and frames, so a piece reading the wrong place
                // gives a wrong result. They are whole numbers small enough for a float to hold
                // exactly, which allows exact comparison.
                in.channel(c)[i] = static_cast<float>(c * 100000 + i);
                // Expected outputs are never negative, so a frame still holding -1 was not
                // written.
                out.channel(c)[i] = -1.0f;
            }
        inBus.numChannels = outBus.numChannels = 2;
        // Bit 1 marks the second channel only. The uneven pattern lets a test see that the flags
        // reach each piece unchanged.
        inBus.silenceFlags = 0x2;
        outBus.silenceFlags = 0;
        inBus.channelBuffers32 = in.writable();
        outBus.channelBuffers32 = out.writable();
        data.numSamples = frames;
        data.numInputs = data.numOutputs = 1;
        // data points at the buses inside this same object, so a Call must not be copied or moved
        // after construction.
        data.inputs = &inBus;
        data.outputs = &outBus;
    }

    qvtest::GuardPagedChannels<float> in, out;
    AudioBusBuffers inBus {}, outBus {};
    // Its constructor sets the changes, events and context pointers to null, so a test fills in
    // only those it is about.
    ProcessData data;
};

std::vector<int32> frameCounts(const Recorder& r)
{
    std::vector<int32> frames;
    for (const auto& p : r.pieces)
        frames.push_back(p.frames);
    return frames;
}
} // namespace

TEST(ProcessSplitter, PiecesAreTheHostsChannelsMovedOnAndFillEveryFrame)
{
    struct Case
    {
        int32 frames, maxFrames;
        std::vector<int32> pieces;
    };
    // 5000 frames are nine pieces of 512 (4608) and a rest of 392. A call that is an exact
    // multiple, such as 1024, must not end in an empty piece, and 513 leaves a piece of a single
    // frame.
    const Case cases[] = { { 5000, 512, { 512, 512, 512, 512, 512, 512, 512, 512, 512, 392 } },
                           { 1024, 512, { 512, 512 } },
                           { 513, 512, { 512, 1 } },
                           { 65536, 32768, { 32768, 32768 } },
                           { 7, 1, { 1, 1, 1, 1, 1, 1, 1 } } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.frames << " frames in pieces of " << c.maxFrames);
        Call call(c.frames);
        Recorder recorder;
        ProcessSplitter splitter;
        // Both frame limits are the same here and there are no parameter changes, so only the
        // processor's maximum decides the cuts.
        ASSERT_EQ(splitter.process(recorder, call.data, c.maxFrames, c.maxFrames, 4, 48000.0), kResultOk);
        ASSERT_EQ(frameCounts(recorder), c.pieces);
        int32 first = 0;
        for (size_t k = 0; k < recorder.pieces.size(); ++k)
        {
            const auto& p = recorder.pieces[k];
            for (int ch = 0; ch < 2; ++ch)
            {
                // The addresses must be equal, not just the contents: a piece works directly in
                // the host's memory, moved on by the frames already done.
                EXPECT_EQ(p.inputs[static_cast<size_t>(ch)], call.in.channel(ch) + first);
                EXPECT_EQ(p.outputs[static_cast<size_t>(ch)], call.out.channel(ch) + first);
            }
            EXPECT_EQ(p.inputSilence, 0x2u);
            first += p.frames;
        }
        // Every output frame written once, by the piece that holds it.
        first = 0;
        for (size_t k = 0; k < recorder.pieces.size(); ++k)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int32 i = first; i < first + recorder.pieces[k].frames; ++i)
                    ASSERT_EQ(call.out.channel(ch)[i], 2.0f * call.in.channel(ch)[i] + static_cast<float>(k)) << ch << " " << i;
            first += recorder.pieces[k].frames;
        }
    }
}

TEST(ProcessSplitter, ParameterChangesGoToTheirPieceAndABlockHoldingOneStartsAPiece)
{
    // Announced blocks of 512 in a call of 5000 frames the processor takes whole: the call
    // is cut where the announced blocks holding changes begin, each piece sees the points
    // that fall in it from its own first frame, and those before or after the call go with
    // the first and the last piece.
    Call call(5000);
    // A cut falls at the start of the announced block, not at the change: 700 lies in the block at
    // 512, 1500 in 1024, 3001 in 2560 and 4999 in 4608. The blocks between hold no change and stay
    // joined, so the piece from 1024 runs for 1536 frames up to 2560.
    Changes changes;
    changes.add(7, -4, 0.1);   // before the call
    changes.add(7, 0, 0.2);
    changes.add(7, 700, 0.3);  // block 512
    changes.add(9, 1500, 0.4); // block 1024
    changes.add(7, 3001, 0.5); // block 2560
    changes.add(9, 4999, 0.6); // block 4608
    changes.add(9, 6000, 0.7); // past the call
    Changes output;
    call.data.inputParameterChanges = &changes;
    call.data.outputParameterChanges = &output;
    Recorder recorder;
    ProcessSplitter splitter;
    ASSERT_TRUE(ProcessSplitter::changesAfterFirstBlock(&changes, 5000, 512));
    // The processor would take 32768 frames at once, so every cut here comes from a change.
    ASSERT_EQ(splitter.process(recorder, call.data, 32768, 512, 4, 48000.0), kResultOk);
    ASSERT_EQ(frameCounts(recorder), (std::vector<int32> { 512, 512, 1536, 2048, 392 }));
    using Points = std::vector<std::pair<ParamID, std::pair<int32, ParamValue>>>;
    // The point at -4 keeps its offset and is not raised to 0, because the first piece starts
    // where the call does.
    EXPECT_EQ(recorder.pieces[0].points, (Points { { 7, { -4, 0.1 } }, { 7, { 0, 0.2 } } }));
    EXPECT_EQ(recorder.pieces[1].points, (Points { { 7, { 188, 0.3 } } }));
    EXPECT_EQ(recorder.pieces[2].points, (Points { { 9, { 476, 0.4 } } }));
    EXPECT_EQ(recorder.pieces[3].points, (Points { { 7, { 441, 0.5 } } }));
    // Offsets are less the piece's start of 4608: 4999 becomes 391 and 6000 becomes 1392. The
    // latter lies beyond the piece's 392 frames and is passed on as it is, not clamped.
    EXPECT_EQ(recorder.pieces[4].points, (Points { { 9, { 391, 0.6 } }, { 9, { 1392, 0.7 } } }));
    // Output changes are collected with the last piece.
    for (size_t k = 0; k < recorder.pieces.size(); ++k)
        EXPECT_EQ(recorder.pieces[k].hadOutputChanges, k + 1 == recorder.pieces.size()) << k;

    // Changes all within the first announced block cut nothing.
    Changes early;
    // Frame 511 is the last of the first announced block, so this pins the boundary: a change at
    // 512 would already belong to the next block.
    early.add(7, 100, 0.5);
    early.add(9, 511, 0.5);
    EXPECT_FALSE(ProcessSplitter::changesAfterFirstBlock(&early, 5000, 512));
    EXPECT_FALSE(ProcessSplitter::changesAfterFirstBlock(nullptr, 5000, 512));
}

TEST(ProcessSplitter, EventsGoToTheirPieceAndTheEventsAPieceAddsComeBackAtTheCallsOffsets)
{
    Call call(2000);
    Events input, output;
    // The pieces start at 0, 512, 1024 and 1536. The third has no event and must see an empty
    // list, and the events outside the call go to the first and last piece: 7000 arrives as 7000 -
    // 1536 = 5464.
    for (const auto& [offset, pitch] : std::vector<std::pair<int32, int16>> { { -5, 1 }, { 10, 2 }, { 600, 3 }, { 1999, 4 }, { 7000, 5 } })
        input.list.push_back(eventAt(offset, pitch));
    call.data.inputEvents = &input;
    call.data.outputEvents = &output;
    Recorder recorder;
    ProcessSplitter splitter;
    ASSERT_EQ(splitter.process(recorder, call.data, 512, 512, 4, 48000.0), kResultOk);
    ASSERT_EQ(frameCounts(recorder), (std::vector<int32> { 512, 512, 512, 464 }));
    using Seen = std::vector<std::pair<int32, int16>>;
    EXPECT_EQ(recorder.pieces[0].events, (Seen { { -5, 1 }, { 10, 2 } }));
    EXPECT_EQ(recorder.pieces[1].events, (Seen { { 88, 3 } }));
    EXPECT_EQ(recorder.pieces[2].events, Seen {});
    EXPECT_EQ(recorder.pieces[3].events, (Seen { { 463, 4 }, { 5464, 5 } }));
    ASSERT_EQ(output.list.size(), 4u);
    for (size_t k = 0; k < 4; ++k)
    {
        // Each piece added its event at its own offset 3, so the host must find them at 3, 515,
        // 1027 and 1539.
        EXPECT_EQ(output.list[k].sampleOffset, static_cast<int32>(512 * k + 3));
        EXPECT_EQ(output.list[k].noteOn.pitch, static_cast<int16>(k));
    }
}

TEST(ProcessSplitter, TheProcessContextMovesOnWithEachPiece)
{
    // 48 kHz at 120 bpm in 3/4: 512 frames are 0.02133 quarter notes, a bar three of them.
    Call call(4 * 48000);
    ProcessContext context {};
    // Each flag declares one field of the context valid. The second half of the test drops most of
    // them and expects the fields they cover to stay put.
    context.state = ProcessContext::kPlaying | ProcessContext::kSystemTimeValid | ProcessContext::kContTimeValid
                    | ProcessContext::kProjectTimeMusicValid | ProcessContext::kBarPositionValid | ProcessContext::kTempoValid
                    | ProcessContext::kTimeSigValid | ProcessContext::kClockValid;
    context.sampleRate = 48000.0;
    context.projectTimeSamples = 96000;
    context.continousTimeSamples = 1000000;
    context.systemTime = 5'000'000'000;
    context.tempo = 120.0;
    context.timeSigNumerator = 3;
    context.timeSigDenominator = 4;
    context.projectTimeMusic = 4.0;
    context.barPositionMusic = 3.0;
    context.samplesToNextClock = 100;
    call.data.processContext = &context;
    Recorder recorder;
    ProcessSplitter splitter;
    // The rate passed here differs from the context's on purpose: one piece must move the system
    // time by exactly a second, 48000 / 48000, so the context's own rate is used. At 44100 it
    // would be about 1.088 seconds.
    ASSERT_EQ(splitter.process(recorder, call.data, 48000, 48000, 4, 44100.0), kResultOk);
    ASSERT_EQ(recorder.pieces.size(), 4u);
    for (size_t k = 0; k < 4; ++k)
    {
        SCOPED_TRACE(k);
        const auto& c = recorder.pieces[k].context;
        const double quarters = 4.0 + 2.0 * static_cast<double>(k); // a second is two quarters
        EXPECT_EQ(c.projectTimeSamples, 96000 + 48000 * static_cast<int64>(k));
        EXPECT_EQ(c.continousTimeSamples, 1000000 + 48000 * static_cast<int64>(k));
        EXPECT_EQ(c.systemTime, 5'000'000'000 + 1'000'000'000 * static_cast<int64>(k));
        EXPECT_DOUBLE_EQ(c.projectTimeMusic, quarters);
        // The bar start moves only when a bar line is crossed: positions 4, 6, 8 and 10 quarters
        // lie in the bars starting at 3, 6, 6 and 9.
        EXPECT_DOUBLE_EQ(c.barPositionMusic, 3.0 * std::floor(quarters / 3.0));
        // A MIDI clock every 1000 frames at 120 bpm: 100 frames to the next one at every second.
        EXPECT_EQ(c.samplesToNextClock, 100);
        EXPECT_EQ(c.sampleRate, 48000.0);
        EXPECT_EQ(c.tempo, 120.0);
        EXPECT_EQ(c.state, context.state);
    }
    // A context without a tempo moves only its sample positions and times.
    context.state = ProcessContext::kPlaying | ProcessContext::kProjectTimeMusicValid;
    // Cleared so that index 3 is again the fourth piece. The second run uses the same context, and
    // it starts from 96000 once more, so the first run must have left the host's structure
    // unchanged.
    recorder.pieces.clear();
    ASSERT_EQ(splitter.process(recorder, call.data, 48000, 48000, 4, 44100.0), kResultOk);
    EXPECT_EQ(recorder.pieces[3].context.projectTimeSamples, 96000 + 3 * 48000);
    EXPECT_EQ(recorder.pieces[3].context.projectTimeMusic, 4.0);
    // The flag for continuous time is not set now, so this value stays, while the project
    // position, which needs no flag, has moved.
    EXPECT_EQ(recorder.pieces[3].context.continousTimeSamples, 1000000);
}

TEST(ProcessSplitter, OutputSilenceFlagsAreThoseEveryPieceSet)
{
    Call call(1536);
    Recorder recorder;
    // The host's flags are what all the pieces agree on: 0x3 and 0x1 and 0x3 leave 0x1. The second
    // channel was not silent in the middle piece, so it may not be reported silent for the whole
    // call.
    recorder.silenceToSet = { 0x3, 0x1, 0x3 };
    ProcessSplitter splitter;
    ASSERT_EQ(splitter.process(recorder, call.data, 512, 512, 4, 48000.0), kResultOk);
    EXPECT_EQ(call.outBus.silenceFlags, 0x1u);
}

TEST(ProcessSplitter, ACallItCannotSplitIsSilencedAndNotPassedOn)
{
    struct Case
    {
        const char* what;
        int32 buses, channels, maxFrames;
    };
    // The first two rows go one past each limit, so they stay right if the limits change; the
    // third has valid buses but no usable piece size.
    const Case cases[] = { { "more buses than it holds", ProcessSplitter::maximumBuses + 1, 1, 512 },
                           { "more channels than it holds", 1, ProcessSplitter::maximumChannels + 1, 512 },
                           { "a processor prepared for no frames", 1, 2, 0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const int32 frames = 1000;
        qvtest::GuardPagedChannels<float> in(c.buses * c.channels, frames), out(c.buses * c.channels, frames);
        // Filled with a value other than zero, so that silence at the end can only come from the
        // splitter having written it.
        for (int k = 0; k < c.buses * c.channels; ++k)
            std::fill(out.channel(k), out.channel(k) + frames, 0.5f);
        std::vector<AudioBusBuffers> inBuses(static_cast<size_t>(c.buses)), outBuses(static_cast<size_t>(c.buses));
        for (int32 b = 0; b < c.buses; ++b)
        {
            inBuses[static_cast<size_t>(b)].numChannels = outBuses[static_cast<size_t>(b)].numChannels = c.channels;
            // All channels sit in one flat list; bus b takes its pointers from position b *
            // channels on.
            inBuses[static_cast<size_t>(b)].channelBuffers32 = in.writable() + b * c.channels;
            outBuses[static_cast<size_t>(b)].channelBuffers32 = out.writable() + b * c.channels;
        }
        ProcessData data;
        data.numSamples = frames;
        data.numInputs = data.numOutputs = c.buses;
        data.inputs = inBuses.data();
        data.outputs = outBuses.data();
        Recorder recorder;
        ProcessSplitter splitter;
        // The host is told the call succeeded: it gets silence, not an error.
        EXPECT_EQ(splitter.process(recorder, data, c.maxFrames, 512, 4, 48000.0), kResultOk);
        EXPECT_TRUE(recorder.pieces.empty());
        // Silence has to reach every channel, including those of the buses and channels beyond
        // what the splitter holds.
        for (int k = 0; k < c.buses * c.channels; ++k)
            for (int32 i = 0; i < frames; ++i)
                ASSERT_EQ(out.channel(k)[i], 0.0f);
    }
}

TEST(ProcessSplitter, SplittingAllocatesNothingAndTakesNoLock)
{
    // 128 pieces of 512 frames and a last one of 77 make the 129 expected below. Cuts for
    // parameter changes add none, as they fall on the same multiples of 512.
    Call call(65536 + 77);
    Changes changes;
    // Five parameters with ten points each. At 1300 frames apart a piece of 512 holds at most one
    // point, and the events below are spaced alike, so the recorder's reserved room is enough.
    for (int32 i = 0; i < 50; ++i)
        changes.add(static_cast<ParamID>(i % 5), i * 1300, 0.01 * i);
    Events events, output;
    for (int32 i = 0; i < 50; ++i)
        events.list.push_back(eventAt(i * 1300, static_cast<int16>(i)));
    // Every piece adds an event, and without this the list itself would allocate while the probe
    // is counting.
    output.list.reserve(1000);
    ProcessContext context {};
    context.state = ProcessContext::kTempoValid | ProcessContext::kProjectTimeMusicValid;
    context.tempo = 100.0;
    call.data.inputParameterChanges = &changes;
    call.data.inputEvents = &events;
    call.data.outputEvents = &output;
    call.data.processContext = &context;
    Recorder recorder;
    ProcessSplitter splitter;
    // The recorder and splitter are built before this, since construction may allocate. Only the
    // one call lies between arm and disarm, and the checks come afterwards because the test
    // framework allocates too.
    qvtest::rtprobe::arm();
    const tresult r = splitter.process(recorder, call.data, 512, 512, 4, 48000.0);
    const auto counts = qvtest::rtprobe::disarm();
    EXPECT_EQ(r, kResultOk);
    EXPECT_EQ(recorder.pieces.size(), 129u);
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
}
