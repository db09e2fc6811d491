#include "ModulePath.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace qvlauncher
{
std::string ownModulePath()
{
    Dl_info info {};
    if (::dladdr(reinterpret_cast<void*>(&ownModulePath), &info) == 0 || info.dli_fname == nullptr
        || info.dli_fname[0] == '\0')
        return {};
    // The loader keeps the name the module was opened by, which may be relative or a link.
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) != nullptr)
        return resolved;
    return info.dli_fname[0] == '/' ? std::string(info.dli_fname) : std::string();
}
} // namespace qvlauncher
