#include "ModulePath.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace qvlauncher
{
namespace
{
std::string lookUp()
{
    Dl_info info {};
    if (::dladdr(reinterpret_cast<void*>(&lookUp), &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
        return {};
    // The loader keeps the name the module was opened by, which may be relative or a link.
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) != nullptr)
        return resolved;
    return info.dli_fname[0] == '/' ? std::string(info.dli_fname) : std::string();
}

// Asked of the loader once, while the module is being loaded. The loader holds its lock while
// a module's destructors run at dlclose, and dladdr takes that lock: a thread of the module
// asking then, while a destructor joins it, would wait for ever. The loader's lock is
// recursive, so asking from the module's own constructor is safe.
const std::string& loadedPath()
{
    static const std::string path = lookUp();
    return path;
}

__attribute__((constructor)) void lookUpWhileLoading()
{
    (void) loadedPath();
}
} // namespace

std::string ownModulePath()
{
    return loadedPath();
}
} // namespace qvlauncher
