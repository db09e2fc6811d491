#pragma once

#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <array>

namespace quorvin::vst3
{
/** The host's input parameter changes as one piece of its call sees them: every queue the
    host gives, each with the points whose offsets fall in the piece, counted from the
    piece's first frame (points before the call belong to the first piece, those at or past
    its end to the last). Read only: the piece's processor adds nothing to its input.

    Views, not copies: nothing is stored but the host's list and the piece's frames, so
    pointing it at a piece allocates nothing. Owned by its splitter; the host's list outlives
    the call. Audio thread. */
class SplitParameterChanges final : public Steinberg::Vst::IParameterChanges
{
public:
    /** The most queues a piece can show: the changes of a call with more go whole, with its first piece. */
    static constexpr int maximumQueues = 512;

    /** Shows host's changes for frames [first, end) of a call of callFrames frames; false
        (and shows nothing) when host has more queues than this view holds. */
    bool aim(Steinberg::Vst::IParameterChanges* host, Steinberg::int32 first, Steinberg::int32 end, Steinberg::int32 callFrames) noexcept;

    Steinberg::int32 PLUGIN_API getParameterCount() override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API getParameterData(Steinberg::int32 index) override;
    Steinberg::Vst::IParamValueQueue* PLUGIN_API addParameterData(const Steinberg::Vst::ParamID& id, Steinberg::int32& index) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }  // the splitter owns it
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    class Queue final : public Steinberg::Vst::IParamValueQueue
    {
    public:
        void aim(Steinberg::Vst::IParamValueQueue* hostQueue, Steinberg::int32 first, Steinberg::int32 end,
                 Steinberg::int32 callFrames) noexcept;

        Steinberg::Vst::ParamID PLUGIN_API getParameterId() override;
        Steinberg::int32 PLUGIN_API getPointCount() override;
        Steinberg::tresult PLUGIN_API getPoint(Steinberg::int32 index, Steinberg::int32& sampleOffset,
                                               Steinberg::Vst::ParamValue& value) override;
        Steinberg::tresult PLUGIN_API addPoint(Steinberg::int32 sampleOffset, Steinberg::Vst::ParamValue value,
                                               Steinberg::int32& index) override;

        Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;
        Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
        Steinberg::uint32 PLUGIN_API release() override { return 1; }

    private:
        /** Whether a point of the host's queue at this offset belongs to the piece. */
        bool inPiece(Steinberg::int32 offset) const noexcept;

        Steinberg::Vst::IParamValueQueue* host = nullptr;
        Steinberg::int32 pieceFirst = 0, pieceEnd = 0, frames = 0;
    };

    Steinberg::Vst::IParameterChanges* host = nullptr;
    Steinberg::int32 count = 0;
    std::array<Queue, maximumQueues> queues;
};
} // namespace quorvin::vst3
