#pragma once

// Folders the engine makes and the flushes that keep what it writes in them. A file that is
// flushed is not known to survive a power cut until its name is flushed in its folder, and a
// new folder's name until the folder that holds it is flushed too.

#include <sys/types.h>

#include <functional>
#include <string>

/** Flushes a folder (its entries) to disk; false when it cannot be opened or flushed. */
bool flushFolder(const std::string& folder);

/** What flushes a folder while folders are created (flushFolder outside the tests). */
using FolderFlush = std::function<bool(const std::string& folder)>;

struct FolderCreation
{
    bool exists = false;  // the folder is there afterwards
    bool flushed = true;  // every flush the creation needed succeeded
};

/** Creates a folder and its missing parents. Each folder it creates is flushed, deepest first,
    and then the existing folder that holds the first one it created, so every new name is on
    disk before anything is stored below it. Nothing is flushed when the folder was there. */
FolderCreation createFolders(const std::string& path, mode_t mode, const FolderFlush& flush = flushFolder);
