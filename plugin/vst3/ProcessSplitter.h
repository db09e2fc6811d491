#pragma once

#include "vst3/SplitEventList.h"
#include "vst3/SplitParameterChanges.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <array>

namespace quorvin::vst3
{
/** Hands a host's process call to a processor in consecutive pieces of at most a given
    number of frames, as a host with that block size would have made them. A piece also
    ends where an announced block (the host's own size, counted from the call's first frame)
    that holds a parameter change begins: a processor that applies a block's changes from
    its first frame (the framework does) then applies each where a host calling in
    announced blocks would have had it applied.

    - each bus's channel pointers are the host's, moved on by the frames before the piece
      (a null pointer stays null); the inputs' silence flags are the host's, the outputs'
      are those every piece left set;
    - the input parameter changes and events go to the piece whose frames they fall in, at
      offsets counted from its first frame (those before the call go with the first piece,
      those past its end with the last); output events come back at offsets counted from
      the call's first frame; output parameter changes are collected with the last piece;
    - the process context, when the host gives one, moves on by the frames before each
      piece: the sample positions, the system time, and with a tempo the musical position,
      its bar and the frames to the next MIDI clock.

    The call's result is the first piece's failure, or the last piece's result. A call with
    more buses or channels than the splitter holds, or a processor prepared for no frames,
    gets its outputs cleared and is not passed on: it cannot be split, and whole it would be
    written past the processor's buffers.

    All storage is the splitter's own: splitting allocates nothing, takes no lock and makes
    no system call (audio thread). */
class ProcessSplitter
{
public:
    static constexpr int maximumBuses = 16;
    static constexpr int maximumChannels = 256; // per direction, over all buses

    /** Processes data through processor in pieces of at most maxFrames frames of
        bytesPerSample bytes each (4 or 8), cut where an announced block of announcedFrames
        holding a parameter change begins, at sampleRate (the setup's: the context's own
        counts when it gives one). */
    Steinberg::tresult process(Steinberg::Vst::IAudioProcessor& processor, Steinberg::Vst::ProcessData& data,
                               Steinberg::int32 maxFrames, Steinberg::int32 announcedFrames, int bytesPerSample,
                               double sampleRate) noexcept;

    /** Whether any input parameter change of a call of total frames falls after its first
        announced block. */
    static bool changesAfterFirstBlock(Steinberg::Vst::IParameterChanges* changes, Steinberg::int32 total,
                                       Steinberg::int32 announcedFrames) noexcept;

    /** The host's context moved on by frames (the fields it marks valid), at its own
        sample rate or, when it gives none, at setupRate. */
    static Steinberg::Vst::ProcessContext advanced(const Steinberg::Vst::ProcessContext& context, Steinberg::int32 frames,
                                                   double setupRate) noexcept;

private:
    struct Direction
    {
        std::array<Steinberg::Vst::AudioBusBuffers, maximumBuses> buses {};
        std::array<void*, maximumChannels> channels {};
    };

    /** Whether every bus of the call fits the splitter's storage. */
    static bool fits(const Steinberg::Vst::AudioBusBuffers* buses, Steinberg::int32 count) noexcept;
    /** Points the pieces' buses at the host's channels from frame `first` on. */
    static void aim(Direction& to, const Steinberg::Vst::AudioBusBuffers* from, Steinberg::int32 count, Steinberg::int32 first,
                    int bytesPerSample) noexcept;
    static void clearOutputs(Steinberg::Vst::ProcessData& data, int bytesPerSample) noexcept;
    /** The first frame after `first` that starts an announced block holding a change; total when none does. */
    static Steinberg::int32 nextChangedBlock(Steinberg::Vst::IParameterChanges* changes, Steinberg::int32 first,
                                             Steinberg::int32 total, Steinberg::int32 announcedFrames) noexcept;

    Direction inputs, outputs;
    Steinberg::Vst::ProcessContext context {};
    SplitParameterChanges parameterChanges;
    SplitEventList inputEvents, outputEvents;
};
} // namespace quorvin::vst3
