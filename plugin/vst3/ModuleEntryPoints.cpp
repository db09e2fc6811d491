// The module's entry points: the framework's, with the factory handed out guarded (see
// GuardedFactory) and, when the module exits, nothing of it left in any host run loop.
// The framework's own entry points are compiled under other names (plugin/CMakeLists.txt).

#include "enginelink/EngineLifecycleManager.h"
#include "vst3/GuardedFactory.h"
#include "vst3/RunLoopGuard.h"

#include <pluginterfaces/base/ipluginbase.h>

extern "C" Steinberg::IPluginFactory* PLUGIN_API quorvinFrameworkGetPluginFactory();
extern "C" bool quorvinFrameworkModuleEntry(void* sharedLibraryHandle);
extern "C" bool quorvinFrameworkModuleExit();

namespace
{
int entries = 0;
} // namespace

extern "C" SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    return quorvin::vst3::GuardedFactory::get(&quorvinFrameworkGetPluginFactory);
}

extern "C" __attribute__((visibility("default"))) bool ModuleEntry(void* sharedLibraryHandle)
{
    ++entries;
    EngineLifecycleManager::moduleUnloading(false);
    return quorvinFrameworkModuleEntry(sharedLibraryHandle);
}

extern "C" __attribute__((visibility("default"))) bool ModuleExit()
{
    if (entries > 0 && --entries == 0)
    {
        quorvin::vst3::RunLoopGuard::takeBackEverything();
        // What is destroyed next is the module's unloading, not the process's exit.
        EngineLifecycleManager::moduleUnloading(true);
    }
    return quorvinFrameworkModuleExit();
}
