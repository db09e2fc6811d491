// The file-manager layer: the commands it runs for folders and files, the file URIs it
// hands over, and the real launcher with stand-in programs on PATH (no file manager is
// ever started).

#include "desktop/FileManager.h"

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

/** Waits up to 10 s for a file to appear (the launcher runs its commands detached). */
bool appears(const juce::File& file)
{
    for (int i = 0; i < 1000 && ! file.existsAsFile(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return file.existsAsFile();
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
    const auto savedPath = juce::SystemStats::getEnvironmentVariable("PATH", {});
    ::setenv("PATH", bin.getFullPathName().toRawUTF8(), 1);
    const bool started = FileManager::openFolder(oddFolder);
    ::setenv("PATH", savedPath.toRawUTF8(), 1);
    ASSERT_TRUE(started);

    const auto args = log.getSiblingFile("log.args");
    ASSERT_TRUE(appears(args));
    EXPECT_EQ(oddFolder.getFullPathName() + "\n", args.loadFileAsString());
    EXPECT_EQ("dbus\n", log.loadFileAsString());
    EXPECT_FALSE(temp.folder.getChildFile("pwned").exists());
    EXPECT_FALSE(juce::File::getCurrentWorkingDirectory().getChildFile("pwned").exists());

    // Nothing to run at all.
    ::setenv("PATH", temp.folder.getChildFile("empty").getFullPathName().toRawUTF8(), 1);
    EXPECT_FALSE(FileManager::openFolder(oddFolder));
    ::setenv("PATH", savedPath.toRawUTF8(), 1);
}
