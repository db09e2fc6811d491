#pragma once

#include <pluginterfaces/vst/ivstevents.h>

namespace quorvin::vst3
{
/** A host's event list as one piece of its call sees it: the events whose offsets fall in
    the piece, counted from the piece's first frame (those before the call belong to the
    first piece, those at or past its end to the last), in the host's order; an event the
    piece adds goes to the host's list at its offset counted from the call's first frame.

    A view, not a copy: nothing is stored but the host's list and the piece's frames, so
    pointing it at a piece allocates nothing. Owned by its splitter; the host's list
    outlives the call. Audio thread. */
class SplitEventList final : public Steinberg::Vst::IEventList
{
public:
    /** Shows host's events for frames [first, end) of a call of callFrames frames. */
    void aim(Steinberg::Vst::IEventList* hostList, Steinberg::int32 first, Steinberg::int32 end, Steinberg::int32 callFrames) noexcept;

    Steinberg::int32 PLUGIN_API getEventCount() override;
    Steinberg::tresult PLUGIN_API getEvent(Steinberg::int32 index, Steinberg::Vst::Event& e) override;
    Steinberg::tresult PLUGIN_API addEvent(Steinberg::Vst::Event& e) override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;
    Steinberg::uint32 PLUGIN_API addRef() override { return 1; }  // the splitter owns it
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

private:
    bool inPiece(Steinberg::int32 offset) const noexcept;

    Steinberg::Vst::IEventList* host = nullptr;
    Steinberg::int32 pieceFirst = 0, pieceEnd = 0, frames = 0;
};
} // namespace quorvin::vst3
