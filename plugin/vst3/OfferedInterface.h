#pragma once

#include <pluginterfaces/base/funknown.h>

namespace quorvin::vst3
{
/** The object's Interface with a reference of its own (queryInterface), or null when the
    object does not offer it. */
template <typename Interface>
Interface* offered(Steinberg::FUnknown* object)
{
    Interface* answer = nullptr;
    if (object->queryInterface(Interface::iid, reinterpret_cast<void**>(&answer)) != Steinberg::kResultOk)
        return nullptr;
    return answer;
}

/** Releases a reference offered() gave, and forgets it. */
template <typename Interface>
void letGo(Interface*& held)
{
    if (held != nullptr)
        held->release();
    held = nullptr;
}
} // namespace quorvin::vst3
