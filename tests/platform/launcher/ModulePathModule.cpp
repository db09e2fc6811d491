// A module that asks for its own path from a thread of its own while it is being unloaded, as
// the plug-in's engine worker may: a static object's destructor (run by dlclose, under the
// loader's lock) starts the thread and joins it.
#include "ModulePath.h"

#include <string>
#include <thread>

namespace
{
std::string askedAtUnload;

struct AskAtUnload
{
    ~AskAtUnload()
    {
        std::thread asker([] { askedAtUnload = qvlauncher::ownModulePath(); });
        asker.join();
    }
} askAtUnload;
} // namespace

extern "C" __attribute__((visibility("default"))) const char* moduleOwnPath()
{
    static std::string path;
    path = qvlauncher::ownModulePath();
    return path.c_str();
}
