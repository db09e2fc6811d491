#pragma once

// Upload temporaries that an engine which was killed or crashed never removed. The engine
// sweeps them once it holds the HTTP port (so no other engine serves the folder) and before it
// accepts a take.

#include <cstdint>
#include <filesystem>
#include <string>

struct LeftoverSweep
{
    size_t files = 0;
    uint64_t bytes = 0;
};

/** A name only the engine gives its temporaries: a received upload ("<uuid>.audio.tmp"), a plain
    Remote Session partial ("<32 hex>.remote.tmp"), and the sidecar temporary of either or of a
    resumable partial (the same followed by ".json.tmp"). Resumable partials themselves
    (".remote-resume.tmp") are never leftovers: a later session resumes them. */
bool isTakeTemporaryName(const std::string& name);

/** Removes, from the recordings folder, the regular files with such names that belong to this
    user and were last written before `startedAt`. A temporary that is also a take's WAV file
    (a commit cut short after placing the WAV) takes that WAV with it when the take has no
    sidecar: the take was never stored, and the phone sends it again. */
LeftoverSweep removeTakeLeftovers(const std::string& folder, std::filesystem::file_time_type startedAt);
