#pragma once

#include <string>

/** The lease's side of engine-start: a DAW stand-in (the lifecycle test host) loads the
    bundle against an engine stand-in on port 8080, then unloads its last instance, once
    with the engine healthy (the baseline) and once hung (a reply that trickles for ever).
    Appends the heartbeat gaps, the destroy time and the unload-and-exit time to report;
    false when a step failed (report then says which). Port 8080 must be free. */
bool measureUnloading(const std::string& hostProgram, const std::string& bundle, std::string& report);
