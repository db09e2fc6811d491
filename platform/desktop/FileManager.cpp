#include "FileManager.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace
{
std::mutex launcherLock;
FileManager::Launcher& launcherOverride()
{
    static FileManager::Launcher launcher;
    return launcher;
}

bool launch(const FileManager::Commands& commands)
{
    FileManager::Launcher launcher;
    {
        const std::lock_guard<std::mutex> guard(launcherLock);
        launcher = launcherOverride();
    }
    return launcher ? launcher(commands) : FileManager::launchDetached(commands);
}

juce::File nearestExisting(juce::File file)
{
    while (! file.exists())
    {
        const auto parent = file.getParentDirectory();
        if (parent == file)
            break;
        file = parent;
    }
    return file;
}

juce::StringArray fileManagerCall(const char* method, const juce::File& item)
{
    return { "dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
             juce::String("org.freedesktop.FileManager1.") + method, "array:string:" + FileManager::fileUri(item), "string:" };
}

std::string findOnPath(const juce::String& program)
{
    if (program.containsChar('/'))
        return juce::File::isAbsolutePath(program) && juce::File(program).existsAsFile() ? program.toStdString() : std::string();
    const auto path = juce::SystemStats::getEnvironmentVariable("PATH", "/usr/local/bin:/usr/bin:/bin");
    for (const auto& folder : juce::StringArray::fromTokens(path, ":", ""))
    {
        if (folder.isEmpty())
            continue;
        const auto candidate = juce::File(folder).getChildFile(program);
        if (candidate.existsAsFile() && ::access(candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate.getFullPathName().toStdString();
    }
    return {};
}
} // namespace

juce::String FileManager::fileUri(const juce::File& file)
{
    static const char* hex = "0123456789ABCDEF";
    std::string uri("file://");
    for (const unsigned char c : file.getFullPathName().toStdString())
    {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
                           || c == '~' || c == '/';
        if (plain)
        {
            uri += static_cast<char>(c);
        }
        else
        {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return juce::String(uri);
}

FileManager::Commands FileManager::openCommands(const juce::File& folder)
{
    const auto target = nearestExisting(folder.isDirectory() || ! folder.exists() ? folder : folder.getParentDirectory());
    return { fileManagerCall("ShowFolders", target), { "xdg-open", target.getFullPathName() } };
}

FileManager::Commands FileManager::revealCommands(const juce::File& file)
{
    if (! file.exists())
        return openCommands(file);
    return { fileManagerCall("ShowItems", file), { "xdg-open", file.getParentDirectory().getFullPathName() } };
}

bool FileManager::openFolder(const juce::File& folder)
{
    return launch(openCommands(folder));
}

bool FileManager::revealFile(const juce::File& file)
{
    return launch(revealCommands(file));
}

void FileManager::setLauncher(Launcher launcher)
{
    const std::lock_guard<std::mutex> guard(launcherLock);
    launcherOverride() = std::move(launcher);
}

bool FileManager::launchDetached(const Commands& commands)
{
    // Everything the children need is prepared here: between fork and exec only
    // async-signal-safe calls are made.
    std::vector<std::vector<std::string>> programs;
    for (const auto& command : commands)
    {
        if (command.isEmpty())
            continue;
        const auto executable = findOnPath(command[0]);
        if (executable.empty())
            continue;
        std::vector<std::string> args { executable };
        for (int i = 1; i < command.size(); ++i)
            args.push_back(command[i].toStdString());
        programs.push_back(std::move(args));
    }
    if (programs.empty())
        return false;

    std::vector<std::vector<char*>> argvs;
    for (auto& args : programs)
    {
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        argvs.push_back(std::move(argv));
    }

    const pid_t middle = ::fork();
    if (middle < 0)
        return false;
    if (middle == 0)
    {
        // The middle child only starts the runner and ends at once, so the runner is
        // adopted by init and the host never has to collect it.
        ::setsid();
        const pid_t runner = ::fork();
        if (runner != 0)
            ::_exit(runner < 0 ? 1 : 0);
        ::close_range(3, ~0u, 0);
        for (auto& argv : argvs)
        {
            const pid_t child = ::fork();
            if (child < 0)
                ::_exit(1);
            if (child == 0)
            {
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
            {
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
