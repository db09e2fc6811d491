// The file-manager layer: the commands it runs for folders and files, the file URIs it
// hands over, and the real launcher with stand-in programs on PATH (no file manager is
// ever started).

#include "desktop/FileManager.h"
#include "ForkCount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{
struct TempFolder
{
    juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("fm-test", "");
    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
};

juce::StringArray call(const char* method, const juce::File& item)
{
    return { "dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
             juce::String("org.freedesktop.FileManager1.") + method, "array:string:" + FileManager::fileUri(item), "string:" };
}

/** Waits up to 10 s for a file to hold the given text (the launcher runs its commands
    detached, and a stand-in writes its log line by line). */
bool holds(const juce::File& file, const juce::String& text)
{
    for (int i = 0; i < 1000 && file.loadFileAsString() != text; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return file.loadFileAsString() == text;
}

/** Our own children, listed by the kernel for every thread of this process. */
int childCount()
{
    int count = 0;
    for (const auto& task : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
        count += juce::StringArray::fromTokens(task.getChildFile("children").loadFileAsString(), " \n", "").size();
    return count;
}

/** Runs openFolder with only bin on PATH. */
bool openWithPath(const juce::File& bin, const juce::File& folder)
{
    const auto savedPath = juce::SystemStats::getEnvironmentVariable("PATH", {});
    ::setenv("PATH", bin.getFullPathName().toRawUTF8(), 1);
    const bool started = FileManager::openFolder(folder);
    ::setenv("PATH", savedPath.toRawUTF8(), 1);
    return started;
}
} // namespace

TEST(FileManager, FileUrisEscapeEverythingButPlainCharacters)
{
    EXPECT_EQ("file:///tmp/a-b_c.d~/e", FileManager::fileUri(juce::File("/tmp/a-b_c.d~/e")));
    EXPECT_EQ("file:///tmp/My%20Takes%2C%20%22new%22%27s/%C3%A9", FileManager::fileUri(juce::File(juce::String::fromUTF8("/tmp/My Takes, \"new\"'s/\xc3\xa9"))));
    EXPECT_EQ("file:///tmp/x%0Ay%3B%24%28rm%29", FileManager::fileUri(juce::File("/tmp/x\ny;$(rm)")));
}

TEST(FileManager, CommandsForFoldersFilesAndMissingPaths)
{
    TempFolder temp;
    const auto folder = temp.folder.getChildFile("Recordings");
    folder.createDirectory();
    const auto take = folder.getChildFile("take one.wav");
    take.replaceWithText("x");
    const auto missing = folder.getChildFile("gone/deeper");

    using C = FileManager::Commands;
    EXPECT_EQ((C { call("ShowFolders", folder), { "xdg-open", folder.getFullPathName() } }), FileManager::openCommands(folder));
    EXPECT_EQ((C { call("ShowItems", take), { "xdg-open", folder.getFullPathName() } }), FileManager::revealCommands(take));
    EXPECT_EQ((C { call("ShowItems", folder), { "xdg-open", temp.folder.getFullPathName() } }), FileManager::revealCommands(folder));
    // Missing: the nearest folder that exists.
    EXPECT_EQ((C { call("ShowFolders", folder), { "xdg-open", folder.getFullPathName() } }), FileManager::revealCommands(missing));
    EXPECT_EQ((C { call("ShowFolders", folder), { "xdg-open", folder.getFullPathName() } }), FileManager::openCommands(missing));
    // A file given to openFolder opens its folder.
    EXPECT_EQ((C { call("ShowFolders", folder), { "xdg-open", folder.getFullPathName() } }), FileManager::openCommands(take));
}

TEST(FileManager, SeamTakesThePlaceOfTheLauncher)
{
    TempFolder temp;
    FileManager::Commands seen;
    FileManager::setLauncher([&](const FileManager::Commands& commands) {
        seen = commands;
        return false;
    });
    EXPECT_FALSE(FileManager::revealFile(temp.folder));
    EXPECT_EQ(FileManager::revealCommands(temp.folder), seen);
    FileManager::setLauncher({});
}

TEST(FileManager, LauncherFallsBackWhenTheFileManagerDoesNotAnswer)
{
    TempFolder temp;
    const auto bin = temp.folder.getChildFile("bin");
    bin.createDirectory();
    const auto log = temp.folder.getChildFile("log");
    // A dbus-send that fails (no file manager on the bus) and an xdg-open that records
    // its arguments one per line.
    const auto dbus = bin.getChildFile("dbus-send");
    dbus.replaceWithText("#!/bin/sh\necho dbus >> '" + log.getFullPathName() + "'\nexit 1\n", false, false, "\n");
    const auto open = bin.getChildFile("xdg-open");
    open.replaceWithText("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + log.getFullPathName() + ".args'; done\n", false, false, "\n");
    dbus.setExecutePermission(true);
    open.setExecutePermission(true);

    const auto oddFolder = temp.folder.getChildFile("Takes; $(touch pwned) \"x\"");
    oddFolder.createDirectory();
    ASSERT_TRUE(openWithPath(bin, oddFolder));

    const auto args = log.getSiblingFile("log.args");
    EXPECT_TRUE(holds(args, oddFolder.getFullPathName() + "\n")) << args.loadFileAsString();
    EXPECT_EQ("dbus\n", log.loadFileAsString());
    EXPECT_FALSE(temp.folder.getChildFile("pwned").exists());
    EXPECT_FALSE(juce::File::getCurrentWorkingDirectory().getChildFile("pwned").exists());

    // Nothing to run at all.
    EXPECT_FALSE(openWithPath(temp.folder.getChildFile("empty"), oddFolder));
}

TEST(FileManager, LauncherNeitherForksNorWaits)
{
    TempFolder temp;
    const auto bin = temp.folder.getChildFile("bin");
    bin.createDirectory();
    const auto release = temp.folder.getChildFile("release");
    const auto args = temp.folder.getChildFile("args");
    // A file manager that answers only once the test lets it: the launcher must be back
    // long before.
    const auto dbus = bin.getChildFile("dbus-send");
    dbus.replaceWithText("#!/bin/sh\nwhile [ ! -e '" + release.getFullPathName() + "' ]; do /bin/sleep 0.02; done\n"
                             "echo \"$5\" > '" + args.getFullPathName() + ".part'\n"
                             "/bin/mv '" + args.getFullPathName() + ".part' '" + args.getFullPathName() + "'\n",
                         false, false, "\n");
    dbus.setExecutePermission(true);

    const int before = qvtest::forksSoFar();
    ASSERT_TRUE(openWithPath(bin, temp.folder));
    EXPECT_EQ(qvtest::forksSoFar(), before);
    // Nothing of it stays our child: the starter is collected without anyone waiting.
    for (int i = 0; i < 1000 && childCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(childCount(), 0);
    EXPECT_FALSE(args.exists());

    release.create();
    EXPECT_TRUE(holds(args, "org.freedesktop.FileManager1.ShowFolders\n")) << args.loadFileAsString();
}
