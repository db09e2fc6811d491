/*
 * Runs one host process call as a row of shorter ones, none longer than maxFrames, and puts their
 * results together again. process first checks that the buses fit the fixed arrays, then for each
 * piece points its own bus, change and event views into the host's data, moves the time context on
 * and calls the processor. Pieces also end where nextChangedBlock finds a parameter change. The
 * views are members aimed afresh for every piece, so what a piece points to holds only until the
 * next one, and one splitter can serve only one call at a time.
 */
#include "vst3/ProcessSplitter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvin::vst3
{
using namespace Steinberg;
using namespace Steinberg::Vst;

bool ProcessSplitter::fits(const AudioBusBuffers* buses, int32 count) noexcept
{
    // These limits are what keep aim and the outputSilence array in process within bounds. A null
    // bus array passes only with a count of zero.
    if (count < 0 || count > maximumBuses || (count > 0 && buses == nullptr))
        return false;
    // Summed in 64 bits, so that huge channel counts cannot wrap round to a small total.
    int64 channels = 0;
    for (int32 b = 0; b < count; ++b)
    {
        if (buses[b].numChannels < 0)
            return false;
        channels += buses[b].numChannels;
    }
    return channels <= maximumChannels;
}

// Packs the channel pointers of all buses one after another into one array, without allocating or
// copying audio. With buses of 2 and 1 channels, first 512 and 4 bytes per sample, each pointer
// moves on 2048 bytes and the second bus starts at slot 2. The counts must have passed fits.
void ProcessSplitter::aim(Direction& to, const AudioBusBuffers* from, int32 count, int32 first, int bytesPerSample) noexcept
{
    size_t next = 0;
    for (int32 b = 0; b < count; ++b)
    {
        const AudioBusBuffers& hostBus = from[b];
        AudioBusBuffers& bus = to.buses[static_cast<size_t>(b)];
        bus.numChannels = hostBus.numChannels;
        // A channel silent for the whole call is silent in each part of it, so an input's flags
        // hold unchanged.
        bus.silenceFlags = hostBus.silenceFlags;
        // The union's two members are the same pointers for either sample size.
        void* const* hostChannels = reinterpret_cast<void* const*>(hostBus.channelBuffers32);
        if (hostChannels == nullptr)
        {
            bus.channelBuffers32 = nullptr;
            continue;
        }
        void** channels = to.channels.data() + next;
        for (int32 c = 0; c < hostBus.numChannels; ++c)
            channels[c] = hostChannels[c] != nullptr
                              ? static_cast<char*>(hostChannels[c]) + static_cast<ptrdiff_t>(first) * bytesPerSample
                              : nullptr;
        bus.channelBuffers32 = reinterpret_cast<Sample32**>(channels);
        next += static_cast<size_t>(hostBus.numChannels);
    }
}

void ProcessSplitter::clearOutputs(ProcessData& data, int bytesPerSample) noexcept
{
    if (data.outputs == nullptr || data.numSamples <= 0)
        return;
    for (int32 b = 0; b < data.numOutputs; ++b)
    {
        void* const* channels = reinterpret_cast<void* const*>(data.outputs[b].channelBuffers32);
        if (channels == nullptr)
            continue;
        for (int32 c = 0; c < data.outputs[b].numChannels; ++c)
            if (channels[c] != nullptr)
                std::memset(channels[c], 0, static_cast<size_t>(data.numSamples) * static_cast<size_t>(bytesPerSample));
        // One bit per channel, so 2 channels give 3. Shifting a 64-bit value by 64 is undefined,
        // hence the separate case.
        data.outputs[b].silenceFlags = data.outputs[b].numChannels >= 64 ? ~uint64 { 0 }
                                                                         : (uint64 { 1 } << data.outputs[b].numChannels) - 1;
    }
}

// The frames count from the start of the host's call, not from the previous piece, so rounding
// does not add up over the pieces. Only fields the host marked valid move, apart from
// projectTimeSamples, which always does.
ProcessContext ProcessSplitter::advanced(const ProcessContext& context, int32 frames, double setupRate) noexcept
{
    ProcessContext moved = context;
    if (frames == 0)
        return moved;
    moved.projectTimeSamples += frames;
    if ((context.state & ProcessContext::kContTimeValid) != 0)
        moved.continousTimeSamples += frames;
    const double rate = std::isfinite(context.sampleRate) && context.sampleRate > 0.0 ? context.sampleRate : setupRate;
    // Without a usable rate only the sample counts can move.
    if (! (std::isfinite(rate) && rate > 0.0))
        return moved;
    const double seconds = static_cast<double>(frames) / rate;
    if ((context.state & ProcessContext::kSystemTimeValid) != 0)
        moved.systemTime += static_cast<int64>(std::llround(seconds * 1.0e9));
    const bool tempo = (context.state & ProcessContext::kTempoValid) != 0 && std::isfinite(context.tempo) && context.tempo > 0.0;
    if (! tempo)
        return moved;
    // At 120 quarters a minute, 24000 frames at 48000 Hz last 0.5 s, which is 1 quarter.
    const double quarters = seconds * context.tempo / 60.0;
    if ((context.state & ProcessContext::kProjectTimeMusicValid) != 0)
    {
        moved.projectTimeMusic += quarters;
        // The bar the position is in now, by the time signature.
        if ((context.state & ProcessContext::kBarPositionValid) != 0 && (context.state & ProcessContext::kTimeSigValid) != 0
            && context.timeSigNumerator > 0 && context.timeSigDenominator > 0)
        {
            // In quarter notes: 6/8 gives 3. From a bar at 3, position 9.5 is floor(6.5 / 3) = 2
            // bars on, so the bar now starts at 9.
            const double bar = 4.0 * context.timeSigNumerator / context.timeSigDenominator;
            const double bars = std::floor((moved.projectTimeMusic - context.barPositionMusic) / bar);
            if (std::isfinite(bars) && bars > 0.0)
                moved.barPositionMusic = context.barPositionMusic + bars * bar;
        }
    }
    if ((context.state & ProcessContext::kClockValid) != 0)
    {
        // MIDI clocks come 24 to the quarter note.
        const double clock = rate * 60.0 / context.tempo / 24.0;
        double next = static_cast<double>(context.samplesToNextClock) - frames;
        // At 48000 Hz and tempo 120 a clock is 1000 samples long: with 300 to go and 512 frames
        // passed, next is -212, and one clock more makes it 788.
        if (next < 0.0 && std::isfinite(clock) && clock >= 1.0)
            next += std::ceil(-next / clock) * clock;
        moved.samplesToNextClock = static_cast<int32>(std::clamp(std::llround(next), 0LL, 0x7fffffffLL));
    }
    return moved;
}

// Finds the earliest block after the one starting at first that holds a change, or total when
// there is none. Blocks are announcedFrames long and counted from the start of the host's call.
// Total must be at least 1.
int32 ProcessSplitter::nextChangedBlock(IParameterChanges* changes, int32 first, int32 total, int32 announcedFrames) noexcept
{
    int32 next = total;
    if (changes == nullptr || announcedFrames < 1)
        return next;
    const int32 queues = changes->getParameterCount();
    for (int32 q = 0; q < queues; ++q)
    {
        IParamValueQueue* queue = changes->getParameterData(q);
        if (queue == nullptr)
            continue;
        const int32 points = queue->getPointCount();
        for (int32 i = 0; i < points; ++i)
        {
            int32 offset = 0;
            ParamValue value = 0.0;
            if (queue->getPoint(i, offset, value) != kResultOk)
                continue;
            const int32 at = std::clamp(offset, int32 { 0 }, total - 1);
            // With blocks of 64, a point at 150 belongs to the block at 128.
            const int32 block = at - at % announcedFrames;
            if (block > first && block < next)
                next = block;
        }
    }
    return next;
}

bool ProcessSplitter::changesAfterFirstBlock(IParameterChanges* changes, int32 total, int32 announcedFrames) noexcept
{
    // Changes in the first block do not count, since they need no cut. The test of total comes
    // first because the clamp above needs a non-empty range.
    return total > 0 && nextChangedBlock(changes, 0, total, announcedFrames) != total;
}

tresult ProcessSplitter::process(IAudioProcessor& processor, ProcessData& data, int32 maxFrames, int32 announcedFrames,
                                 int bytesPerSample, double sampleRate) noexcept
{
    const int32 total = data.numSamples;
    if (maxFrames < 1 || ! fits(data.inputs, data.numInputs) || ! fits(data.outputs, data.numOutputs))
    {
        // A call that cannot be split is answered with silence, and the processor never sees it.
        clearOutputs(data, bytesPerSample);
        return kResultOk;
    }

    // Changes too many to view piece by piece go whole with the first piece.
    const bool splitChanges = parameterChanges.aim(data.inputParameterChanges, 0, 0, total);
    const ProcessContext* const hostContext = data.processContext;
    uint64 outputSilence[maximumBuses];
    for (int32 b = 0; b < data.numOutputs; ++b)
        outputSilence[b] = ~uint64 { 0 };

    tresult result = kResultOk;
    bool failed = false;
    // Every piece has at least one frame, as maxFrames is at least 1 and a changed block lies
    // beyond first. With total 1000, maxFrames 512, blocks of 64 and one change at 150, the pieces
    // start at 0, 128 and 640.
    for (int32 first = 0, end = 0; first < total; first = end)
    {
        end = std::min(first + maxFrames, total);
        if (splitChanges)
            end = std::min(end, nextChangedBlock(data.inputParameterChanges, first, total, announcedFrames));
        const int32 frames = end - first;
        const bool last = end >= total;
        ProcessData piece = data;
        piece.numSamples = frames;
        aim(inputs, data.inputs, data.numInputs, first, bytesPerSample);
        aim(outputs, data.outputs, data.numOutputs, first, bytesPerSample);
        piece.inputs = data.numInputs > 0 ? inputs.buses.data() : data.inputs;
        piece.outputs = data.numOutputs > 0 ? outputs.buses.data() : data.outputs;
        if (data.inputParameterChanges != nullptr)
        {
            if (splitChanges)
            {
                parameterChanges.aim(data.inputParameterChanges, first, end, total);
                piece.inputParameterChanges = &parameterChanges;
            }
            else
                piece.inputParameterChanges = first == 0 ? data.inputParameterChanges : nullptr;
        }
        // The host's own list is passed on without a view, so it goes to one piece only.
        piece.outputParameterChanges = last ? data.outputParameterChanges : nullptr;
        if (data.inputEvents != nullptr)
        {
            inputEvents.aim(data.inputEvents, first, end, total);
            piece.inputEvents = &inputEvents;
        }
        if (data.outputEvents != nullptr)
        {
            outputEvents.aim(data.outputEvents, first, end, total);
            piece.outputEvents = &outputEvents;
        }
        if (hostContext != nullptr)
        {
            context = advanced(*hostContext, first, sampleRate);
            piece.processContext = &context;
        }

        const tresult r = processor.process(piece);
        // The first failure is the answer, but later pieces still run.
        if (! failed)
        {
            result = r;
            failed = r != kResultOk && r != kResultTrue;
        }
        // A channel stays marked silent only if every piece left it so: flags 3 and then 1 give 1.
        for (int32 b = 0; b < data.numOutputs; ++b)
            outputSilence[b] &= outputs.buses[static_cast<size_t>(b)].silenceFlags;
    }
    for (int32 b = 0; b < data.numOutputs; ++b)
        data.outputs[b].silenceFlags = outputSilence[b];
    return result;
}
} // namespace quorvin::vst3
