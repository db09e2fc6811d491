#pragma once

#include "PrivateSessionBus.h"
#include "SpawnedProgram.h"

#include <string>
#include <vector>

namespace qvtest
{
/** The desktop portal's Settings interface on a private bus (tests/support/fake_portal.py).
    values are "namespace/key=u:1" items; silent portals never answer ReadOne. */
class FakePortal
{
public:
    FakePortal(const PrivateSessionBus& bus, bool silent, const std::vector<std::string>& values);

    /** Up and owning its name. */
    bool isReady() const { return ready; }
    /** Stores a value and emits SettingChanged for it; true once the portal has sent it. */
    bool set(const std::string& space, const std::string& key, const std::string& typedValue);
    std::string errorText() const { return program.errorText(); }

private:
    SpawnedProgram program;
    bool ready = false;
};
} // namespace qvtest
