/*
 * Answers the unit and program-list calls for the guard classes that inherit it, handing each to
 * innerUnits with the arguments and result unchanged. The guard's constructor fills innerUnits,
 * its destructor lets it go, and its queryInterface hands out IUnitInfo only while innerUnits is
 * set. A call arriving with innerUnits null still gets a defined answer, so each method tests the
 * pointer itself.
 */
#include "vst3/ForwardedUnitInfo.h"

namespace quorvin::vst3
{
using namespace Steinberg;
using namespace Steinberg::Vst;

// Zero units is the answer without innerUnits, so a host looping over the count never reaches
// getUnitInfo.
int32 PLUGIN_API ForwardedUnitInfo::getUnitCount() { return innerUnits != nullptr ? innerUnits->getUnitCount() : 0; }
tresult PLUGIN_API ForwardedUnitInfo::getUnitInfo(int32 unitIndex, UnitInfo& info)
{
    return innerUnits != nullptr ? innerUnits->getUnitInfo(unitIndex, info) : kNotImplemented;
}
// The same zero keeps a host from walking program lists that nothing would answer for.
int32 PLUGIN_API ForwardedUnitInfo::getProgramListCount() { return innerUnits != nullptr ? innerUnits->getProgramListCount() : 0; }
tresult PLUGIN_API ForwardedUnitInfo::getProgramListInfo(int32 listIndex, ProgramListInfo& info)
{
    return innerUnits != nullptr ? innerUnits->getProgramListInfo(listIndex, info) : kNotImplemented;
}
tresult PLUGIN_API ForwardedUnitInfo::getProgramName(ProgramListID listId, int32 programIndex, String128 name)
{
    return innerUnits != nullptr ? innerUnits->getProgramName(listId, programIndex, name) : kNotImplemented;
}
tresult PLUGIN_API ForwardedUnitInfo::getProgramInfo(ProgramListID listId, int32 programIndex, Vst::CString attributeId, String128 attributeValue)
{
    return innerUnits != nullptr ? innerUnits->getProgramInfo(listId, programIndex, attributeId, attributeValue) : kNotImplemented;
}
tresult PLUGIN_API ForwardedUnitInfo::hasProgramPitchNames(ProgramListID listId, int32 programIndex)
{
    return innerUnits != nullptr ? innerUnits->hasProgramPitchNames(listId, programIndex) : kNotImplemented;
}
tresult PLUGIN_API ForwardedUnitInfo::getProgramPitchName(ProgramListID listId, int32 programIndex, int16 midiPitch, String128 name)
{
    return innerUnits != nullptr ? innerUnits->getProgramPitchName(listId, programIndex, midiPitch, name) : kNotImplemented;
}
// A UnitID leaves no room for an error code, so the root unit stands in when innerUnits is null.
UnitID PLUGIN_API ForwardedUnitInfo::getSelectedUnit() { return innerUnits != nullptr ? innerUnits->getSelectedUnit() : kRootUnitId; }
tresult PLUGIN_API ForwardedUnitInfo::selectUnit(UnitID unitId) { return innerUnits != nullptr ? innerUnits->selectUnit(unitId) : kNotImplemented; }
// On kNotImplemented unitId is left as the caller set it, so the caller must check the result
// before reading it.
tresult PLUGIN_API ForwardedUnitInfo::getUnitByBus(MediaType type, BusDirection dir, int32 busIndex, int32 channel, UnitID& unitId)
{
    return innerUnits != nullptr ? innerUnits->getUnitByBus(type, dir, busIndex, channel, unitId) : kNotImplemented;
}
tresult PLUGIN_API ForwardedUnitInfo::setUnitProgramData(int32 listOrUnitId, int32 programIndex, IBStream* data)
{
    return innerUnits != nullptr ? innerUnits->setUnitProgramData(listOrUnitId, programIndex, data) : kNotImplemented;
}
} // namespace quorvin::vst3
