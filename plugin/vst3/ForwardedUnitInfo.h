/*
 * Gives the audio component guard and the edit controller guard one shared set of unit and program
 * list forwards, so neither repeats them. All of them depend on a single pointer, which starts
 * null and which the deriving guard fills from its inner object. The reference counting and
 * interface queries inherited from IUnitInfo stay unimplemented here; the guard supplies them.
 */
#pragma once

#include <pluginterfaces/vst/ivstunits.h>

namespace quorvin::vst3
{
/** IUnitInfo of a guard, every call passed to the framework's object when it offers the
    interface (innerUnits, set and released by the guard); without it, no units and
    kNotImplemented. The guard derives from this in place of IUnitInfo. */
class ForwardedUnitInfo : public Steinberg::Vst::IUnitInfo
{
public:
    Steinberg::int32 PLUGIN_API getUnitCount() override;
    Steinberg::tresult PLUGIN_API getUnitInfo(Steinberg::int32 unitIndex, Steinberg::Vst::UnitInfo& info) override;
    Steinberg::int32 PLUGIN_API getProgramListCount() override;
    Steinberg::tresult PLUGIN_API getProgramListInfo(Steinberg::int32 listIndex, Steinberg::Vst::ProgramListInfo& info) override;
    Steinberg::tresult PLUGIN_API getProgramName(Steinberg::Vst::ProgramListID listId, Steinberg::int32 programIndex,
                                                 Steinberg::Vst::String128 name) override;
    Steinberg::tresult PLUGIN_API getProgramInfo(Steinberg::Vst::ProgramListID listId, Steinberg::int32 programIndex,
                                                 Steinberg::Vst::CString attributeId, Steinberg::Vst::String128 attributeValue) override;
    Steinberg::tresult PLUGIN_API hasProgramPitchNames(Steinberg::Vst::ProgramListID listId, Steinberg::int32 programIndex) override;
    Steinberg::tresult PLUGIN_API getProgramPitchName(Steinberg::Vst::ProgramListID listId, Steinberg::int32 programIndex,
                                                      Steinberg::int16 midiPitch, Steinberg::Vst::String128 name) override;
    // Returns an id, not a result code, so a caller can't be told kNotImplemented through this
    // one.
    Steinberg::Vst::UnitID PLUGIN_API getSelectedUnit() override;
    Steinberg::tresult PLUGIN_API selectUnit(Steinberg::Vst::UnitID unitId) override;
    Steinberg::tresult PLUGIN_API getUnitByBus(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir, Steinberg::int32 busIndex,
                                               Steinberg::int32 channel, Steinberg::Vst::UnitID& unitId) override;
    Steinberg::tresult PLUGIN_API setUnitProgramData(Steinberg::int32 listOrUnitId, Steinberg::int32 programIndex,
                                                     Steinberg::IBStream* data) override;

protected:
    ForwardedUnitInfo() = default;
    // Protected and not virtual: nobody can delete a guard through this base, whose lifetime
    // belongs to the guard's reference count.
    ~ForwardedUnitInfo() = default;

    // Null means not offered. As a base member it can't go in the guard's initializer list:
    // GuardedEditController assigns it in its constructor body, lets it go before releasing inner,
    // and tests it before answering a query for IUnitInfo.
    Steinberg::Vst::IUnitInfo* innerUnits = nullptr;
};
} // namespace quorvin::vst3
