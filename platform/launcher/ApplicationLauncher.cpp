/*
 * Turns a bundle path into the program inside it, starts that program detached and hands the pid
 * to a reaper, which collects ended children at the next open, reapFinished or destruction.
 */
#include "ApplicationLauncher.h"

namespace qvlauncher
{
std::string bundleExecutable(const std::string& bundlePath)
{
    std::string bundle = bundlePath;
    // With its slash kept, "/x/Foo.app/" would give an empty name; trimmed, it gives
    // "/x/Foo.app/Contents/MacOS/Foo".
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    const auto slash = bundle.rfind('/');
    std::string name = slash == std::string::npos ? bundle : bundle.substr(slash + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0)
        name.resize(name.size() - 4);
    return bundle + "/Contents/MacOS/" + name;
}

ApplicationLauncher::~ApplicationLauncher()
{
    reaper.reapFinished();
}

DetachedLaunch ApplicationLauncher::open(const std::string& bundlePath, const std::vector<std::string>& arguments)
{
    reaper.reapFinished();
    auto launch = startDetached(bundleExecutable(bundlePath), arguments);
    reaper.adopt(launch.pid);
    return launch;
}

bool kickstartLaunchAgent(const std::string&, int)
{
    return false;
}
} // namespace qvlauncher
