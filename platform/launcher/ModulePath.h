#pragma once

#include <string>

namespace qvlauncher
{
/** The absolute path of the loaded file (shared object or program) that holds this code,
    symbolic links resolved; empty when the loader cannot tell. A plug-in finds its own
    bundle from it wherever the host loaded it from. */
std::string ownModulePath();
} // namespace qvlauncher
