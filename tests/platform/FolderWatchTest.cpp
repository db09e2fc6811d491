// Folder change notification: every kind of change to a folder's entries is reported by
// name, a folder that does not exist yet (or is removed and created again) is followed
// through its nearest existing ancestor, and a wake ends a wait from another thread.

#include "FolderWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Only bounds a wait for something the kernel reports at once; never reached when it works.
constexpr int patienceMs = 10000;

struct TempFolder
{
    fs::path path;
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "folder-watch-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

void writeText(const fs::path& file, const std::string& text, std::ios::openmode mode = std::ios::trunc)
{
    std::ofstream(file, std::ios::out | mode) << text;
}

bool names(const qvplatform::FolderEvents& events, const std::string& name)
{
    return std::find(events.names.begin(), events.names.end(), name) != events.names.end();
}

/** Waits until `done` holds for the events gathered so far; returns them. */
qvplatform::FolderEvents gatherUntil(qvplatform::FolderWatch& watch,
                                     const std::function<bool(const qvplatform::FolderEvents&)>& done)
{
    qvplatform::FolderEvents all;
    while (! done(all))
    {
        auto events = watch.wait(patienceMs);
        if (! events.woken && ! events.overflow && ! events.watchChanged && events.names.empty())
            break;  // nothing came
        all.woken |= events.woken;
        all.overflow |= events.overflow;
        all.watchChanged |= events.watchChanged;
        all.names.insert(all.names.end(), events.names.begin(), events.names.end());
    }
    return all;
}
} // namespace

TEST(FolderWatch, ReportsEveryChangeToTheFolderEntriesByName)
{
    TempFolder root;
    const auto folder = root.path / "takes";
    const auto outside = root.path / "outside";
    fs::create_directory(folder);
    fs::create_directory(outside);
    writeText(folder / "existing.wav", "RIFF");
    writeText(folder / "old-name.json", "{}");
    writeText(outside / "moved-in.wav", "RIFF");

    qvplatform::FolderWatch watch;
    ASSERT_TRUE(watch.available());
    ASSERT_TRUE(watch.watch(folder.string() + "/"));
    EXPECT_TRUE(watch.watchesFolder());

    const struct
    {
        const char* what;
        std::string reported;
        std::function<void()> change;
    } cases[] = {
        { "created", "a.json", [&] { writeText(folder / "a.json", "{}"); } },
        { "appended to", "a.json", [&] { writeText(folder / "a.json", " ", std::ios::app); } },
        { "touched", "existing.wav", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "existing.wav").c_str(), nullptr, 0), 0); } },
        { "renamed in", "moved-in.wav", [&] { fs::rename(outside / "moved-in.wav", folder / "moved-in.wav"); } },
        { "renamed within", "new-name.json", [&] { fs::rename(folder / "old-name.json", folder / "new-name.json"); } },
        { "removed", "a.json", [&] { fs::remove(folder / "a.json"); } },
        { "a FIFO made", "pipe.json", [&] { ASSERT_EQ(::mkfifo((folder / "pipe.json").c_str(), 0600), 0); } },
        { "a folder made", "sub.wav", [&] { fs::create_directory(folder / "sub.wav"); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        c.change();
        const auto events = gatherUntil(watch, [&](const auto& e) { return names(e, c.reported); });
        EXPECT_TRUE(names(events, c.reported));
        EXPECT_FALSE(events.watchChanged);
    }

    // Nothing pending once all is read.
    const auto quiet = watch.wait(0);
    EXPECT_FALSE(quiet.woken || quiet.overflow || quiet.watchChanged);
}

TEST(FolderWatch, FollowsAFolderThatIsMissingRemovedAndCreatedAgain)
{
    TempFolder root;
    const auto parent = root.path / "Music";
    const auto folder = parent / "Recordings";
    qvplatform::FolderWatch watch;
    ASSERT_TRUE(watch.available());

    // Two levels missing: the root is watched for the first of them.
    EXPECT_FALSE(watch.watch(folder.string()));
    EXPECT_FALSE(watch.watchesFolder());
    writeText(root.path / "unrelated.json", "{}");
    EXPECT_FALSE(watch.wait(0).watchChanged);  // another name below the ancestor
    fs::create_directory(parent);
    EXPECT_TRUE(gatherUntil(watch, [](const auto& e) { return e.watchChanged; }).watchChanged);
    EXPECT_FALSE(watch.watch(folder.string()));
    fs::create_directory(folder);
    EXPECT_TRUE(gatherUntil(watch, [](const auto& e) { return e.watchChanged; }).watchChanged);
    ASSERT_TRUE(watch.watch(folder.string()));

    // Removed: the watch reports it and falls back to the parent.
    fs::remove_all(folder);
    EXPECT_TRUE(gatherUntil(watch, [](const auto& e) { return e.watchChanged; }).watchChanged);
    EXPECT_FALSE(watch.watch(folder.string()));

    // Created again, renamed into place this time.
    fs::create_directory(root.path / "staged");
    fs::rename(root.path / "staged", folder);
    EXPECT_TRUE(gatherUntil(watch, [](const auto& e) { return e.watchChanged; }).watchChanged);
    ASSERT_TRUE(watch.watch(folder.string()));
    writeText(folder / "b.wav", "RIFF");
    EXPECT_TRUE(names(gatherUntil(watch, [](const auto& e) { return names(e, "b.wav"); }), "b.wav"));

    // Moved away: reported too.
    fs::rename(folder, parent / "Elsewhere");
    EXPECT_TRUE(gatherUntil(watch, [](const auto& e) { return e.watchChanged; }).watchChanged);

    // A regular file at the path, an empty and a relative path: never the folder.
    writeText(folder, "not a folder");
    EXPECT_FALSE(watch.watch(folder.string()));
    EXPECT_FALSE(watch.watch(""));
    EXPECT_FALSE(watch.watch("relative/folder"));
}

TEST(FolderWatch, AWakeEndsAWaitFromAnotherThread)
{
    qvplatform::FolderWatch watch;
    ASSERT_TRUE(watch.available());

    // A wake before the wait is kept for it.
    watch.wake();
    EXPECT_TRUE(watch.wait(-1).woken);
    EXPECT_FALSE(watch.wait(0).woken);

    std::thread waker([&] { watch.wake(); });
    EXPECT_TRUE(watch.wait(-1).woken);
    waker.join();
}
