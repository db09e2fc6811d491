#pragma once

// A plain enumeration of the machine's IPv4 addresses as network candidates, without the
// interface display names and link types of the full candidate service. Stands in for it
// until that service is in place.

#include "NetworkCandidates.h"

#include <vector>

std::vector<NetworkCandidate> minimalLocalIPCandidates(int httpPort);
