#pragma once

// Showing folders and files in the desktop's file manager. A Linux desktop offers this
// through the freedesktop FileManager1 D-Bus interface (ShowFolders, ShowItems) on the
// session bus; where no file manager answers there, xdg-open opens the folder instead.
// The commands run detached, each argument passed as it is (never read as shell text),
// and the caller never waits for them.

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

class FileManager
{
public:
    /** Opens a folder; a missing one opens its nearest existing parent. False when no
        file manager command could be started. */
    static bool openFolder(const juce::File& folder);

    /** Shows a file or folder selected in its parent folder; a missing one opens its
        nearest existing parent. False when no file manager command could be started. */
    static bool revealFile(const juce::File& file);

    /** Commands tried in order until one exits with status 0. */
    using Commands = std::vector<juce::StringArray>;

    /** The commands openFolder and revealFile run. */
    static Commands openCommands(const juce::File& folder);
    static Commands revealCommands(const juce::File& file);

    /** "file://" and the absolute path, every byte outside A-Z a-z 0-9 - . _ ~ / escaped as %XX. */
    static juce::String fileUri(const juce::File& file);

    /** Takes the place of the real launcher (for tests, which must never start a file
        manager); an empty function puts the real one back. */
    using Launcher = std::function<bool(const Commands&)>;
    static void setLauncher(Launcher launcher);

    /** The real launcher: starts the commands one after the other, detached, until one
        succeeds, and returns without waiting for any of them. False when none of their
        programs is on PATH or they could not be started. */
    static bool launchDetached(const Commands& commands);
};
