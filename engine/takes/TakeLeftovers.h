#pragma once

// Upload temporaries that an engine which was killed or crashed never removed. The engine
// sweeps them once it holds the HTTP port (so no other engine serves the folder) and before it
// accepts a take.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct LeftoverSweep
{
    size_t files = 0;
    uint64_t bytes = 0;
};

/** A name only the engine gives its temporaries: a received upload ("<uuid>.audio.tmp"), a plain
    Remote Session partial ("<32 hex>.remote.tmp"), and the sidecar temporary of either or of a
    resumable partial (the same followed by ".json.tmp"). Resumable partials themselves
    (".remote-resume.tmp") are never leftovers: a later session resumes them. Where the file
    system has no links, a commit also makes "<take>.wav.tmp" and "<take>.json.tmp" beside the
    take it stores, <take> being a stored take's name (isStoredTakeName). */
bool isTakeTemporaryName(const std::string& name);

/** A base name the engine gives a stored take: the local time, the title part, the format
    words, a collision number perhaps, and a UUID (take_files::baseNameStem and the commit). */
bool isStoredTakeName(std::string_view name);

/** Removes, from the recordings folder, the regular files with such names that belong to this
    user and were last written before `startedAt`. A temporary that is also a take's WAV file
    (a commit cut short after placing the WAV) takes that WAV with it when the take has no
    sidecar: the take was never stored, and the phone sends it again. So does a
    "<take>.json.tmp" whose "<take>.wav" has no sidecar: that WAV was copied into place by the
    engine and its commit cut short. */
LeftoverSweep removeTakeLeftovers(const std::string& folder, std::filesystem::file_time_type startedAt);
