/*
 * Builds the commands that show a folder or file in the desktop's file manager and hands them to a
 * launcher. Each request gives a D-Bus call first and xdg-open as the fallback. launch() uses the
 * replacement launcher if one is set, otherwise launchDetached(), which joins the commands into
 * one background shell chain.
 */
#include "FileManager.h"

#include "BackgroundReaper.h"
#include "DetachedProcess.h"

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
    // Copied under the lock and called outside it, so a launcher may itself call setLauncher()
    // without a deadlock.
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
        // The root is its own parent, which ends the climb.
        if (parent == file)
            break;
        file = parent;
    }
    return file;
}

juce::StringArray fileManagerCall(const char* method, const juce::File& item)
{
    // With --print-reply dbus-send waits for the answer and fails when none comes, which is what
    // lets the chain move on to xdg-open. It splits array items at commas, so fileUri() turning a
    // comma into %2C keeps the path in one piece.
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
        // A shell takes an empty PATH entry as the current folder; it is skipped here.
        if (folder.isEmpty())
            continue;
        const auto candidate = juce::File(folder).getChildFile(program);
        // Folders usually carry the execute permission too, hence the file test.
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
    // Works on UTF-8 bytes, unsigned so the shift gives 0 to 15: é is C3 A9 and becomes %C3%A9.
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
    // An existing file is replaced by its folder; a missing path is climbed from itself.
    const auto target = nearestExisting(folder.isDirectory() || ! folder.exists() ? folder : folder.getParentDirectory());
    return { fileManagerCall("ShowFolders", target), { "xdg-open", target.getFullPathName() } };
}

FileManager::Commands FileManager::revealCommands(const juce::File& file)
{
    if (! file.exists())
        return openCommands(file);
    // xdg-open gets the parent folder, since given the file it would open it in an application.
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
    // One short-lived shell runs the commands in order, in the background, and ends at
    // once; the commands themselves are its positional parameters, so the script holds
    // nothing but parameter references and no argument is ever read as shell text. The
    // shell is started with posix_spawn (no fork of the host) and collected in the
    // background: nothing here waits for a child.
    std::vector<std::string> arguments { "-c", "", "sh" };
    std::string chain;
    // "sh" fills $0, so the commands start at $1.
    size_t next = 1;
    for (const auto& command : commands)
    {
        if (command.isEmpty())
            continue;
        const auto executable = findOnPath(command[0]);
        if (executable.empty())
            continue;
        chain += chain.empty() ? "" : " ||";
        arguments.push_back(executable);
        // The braces matter from the tenth parameter on, as "$10" means $1 followed by 0. With
        // both programs found, dbus-send takes 1 to 8, xdg-open 9 and its folder ${10}.
        chain += " \"${" + std::to_string(next++) + "}\"";
        for (int i = 1; i < command.size(); ++i)
        {
            arguments.push_back(command[i].toStdString());
            chain += " \"${" + std::to_string(next++) + "}\"";
        }
    }
    if (chain.empty())
        return false;
    arguments[1] = "(" + chain + " ) &";

    const auto launch = qvlauncher::startDetached("/bin/sh", arguments);
    qvlauncher::BackgroundReaper::shared().adopt(launch.pid);
    // True means the shell started, not that a command succeeded.
    return launch.started;
}
