#pragma once

// A take's WAV file is placed by hard-linking the received file under its final name and
// removing the received name afterwards. An engine that stops between the two leaves both
// names on one file: these helpers find the stored name of such a file and say whether its
// take was committed.

#include <string>
#include <sys/types.h>

struct LinkedWav
{
    std::string wavPath;     // the ".wav" name in the recordings folder; empty when none
    std::string sidecarPath; // its sidecar's name, whether or not that exists
    bool committed = false;  // the sidecar exists: the take is stored
};

/** The ".wav" entry of the folder that names the same file (device and inode) as the received
    file; `wavPath` is empty when there is none. Symbolic links and other kinds of entry are
    never taken for it. */
LinkedWav findLinkedWav(const std::string& folder, dev_t device, ino_t inode);

/** The sidecar's "takeId" and "sha256" are these texts. */
bool sidecarDescribes(const std::string& sidecarPath, const std::string& takeId, const std::string& digest);
