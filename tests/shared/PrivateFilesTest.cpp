// The private-file rule on real files: which folders and files pass, what making a folder does
// to one that is already there, and that a file is judged on the descriptor that was opened.
// Each case lays out its own folder or file in a temporary folder of the fixture.

#include "PrivateFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
// Another user's id for the cases that hand a folder or a file to someone else.
constexpr uid_t kOtherUser = 65534;

class PrivateFilesRule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qv-private-files-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        root = pattern;
        previousMask = ::umask(022);
    }

    void TearDown() override
    {
        ::umask(previousMask);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    /** A fresh place for one case: the folder `case-N` under the root, made empty. */
    fs::path freshCase()
    {
        const fs::path place = root / ("case-" + std::to_string(++cases));
        fs::create_directory(place);
        return place;
    }

    static void makeFolder(const fs::path& path, mode_t mode)
    {
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(path.c_str(), mode)); // exactly, whatever the mask
    }

    static void makeFile(const fs::path& path, mode_t mode)
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(3, ::write(fd, "abc", 3));
        ::close(fd);
        ASSERT_EQ(0, ::chmod(path.c_str(), mode));
    }

    /** Hands `path` to another user; false when this process may not (the test then skips,
        which fails it under CI, after its other cases). */
    static bool giveAway(const fs::path& path)
    {
        return ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0;
    }

    static mode_t modeOf(const fs::path& path)
    {
        struct stat st {};
        EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
        return st.st_mode & 07777;
    }

    static uid_t ownerOf(const fs::path& path)
    {
        struct stat st {};
        EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
        return st.st_uid;
    }

    /** The descriptors this process holds open. */
    static int openDescriptors()
    {
        int count = 0;
        if (DIR* dir = ::opendir("/proc/self/fd"))
        {
            while (::readdir(dir) != nullptr)
                ++count;
            ::closedir(dir);
        }
        return count;
    }

    fs::path root;
    mode_t previousMask = 0;
    int cases = 0;
};
} // namespace

TEST_F(PrivateFilesRule, FoldersPassOnlyAsOurOwnDirectoryWithModeExactly0700)
{
    const auto folderOfMode = [](mode_t mode) { return [mode](const fs::path& f, const fs::path&) { makeFolder(f, mode); }; };
    const struct Case
    {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& beside)> prepare;
        bool otherOwner;      // then handed to another user
        bool passes;          // isOurFolder, and makeOurFolder keeping what is there
        bool passesRepaired;  // makeOurFolder making an existing folder of ours private
        mode_t modeAfterKeep; // what lstat says of the place afterwards (0: a link, not looked at)
        mode_t modeAfterRepair;
    } cases[] = {
        { "mode 0700", folderOfMode(0700), false, true, true, 0700, 0700 },
        { "mode 0755", folderOfMode(0755), false, false, true, 0755, 0700 },
        { "mode 0770", folderOfMode(0770), false, false, true, 0770, 0700 },
        { "mode 0711", folderOfMode(0711), false, false, true, 0711, 0700 },
        { "mode 0500", folderOfMode(0500), false, false, true, 0500, 0700 },
        { "sticky 01700", folderOfMode(01700), false, false, true, 01700, 0700 },
        { "set-group-id 02700", folderOfMode(02700), false, false, true, 02700, 0700 },
        { "set-user-id 04700", folderOfMode(04700), false, false, true, 04700, 0700 },
        { "another owner, mode 0700", folderOfMode(0700), true, false, false, 0700, 0700 },
        { "another owner, mode 0755", folderOfMode(0755), true, false, false, 0755, 0755 },
        { "a symbolic link to a private folder",
          [](const fs::path& f, const fs::path& beside) {
              makeFolder(beside, 0700);
              fs::create_directory_symlink(beside, f);
          },
          false, false, false, 0, 0 },
        { "a symbolic link to a folder of another mode",
          [](const fs::path& f, const fs::path& beside) {
              makeFolder(beside, 0755);
              fs::create_directory_symlink(beside, f);
          },
          false, false, false, 0, 0 },
        { "a symbolic link to nowhere",
          [](const fs::path& f, const fs::path& beside) { fs::create_directory_symlink(beside, f); }, false, false,
          false, 0, 0 },
        { "a regular file of mode 0700", [](const fs::path& f, const fs::path&) { makeFile(f, 0700); }, false, false,
          false, 0700, 0700 },
    };

    bool ownerKept = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const auto existing : { privatefiles::ExistingMode::keep, privatefiles::ExistingMode::makePrivate })
        {
            const bool repairs = existing == privatefiles::ExistingMode::makePrivate;
            SCOPED_TRACE(repairs ? "making it private" : "keeping it");
            const fs::path place = freshCase();
            const fs::path folder = place / "folder";
            const fs::path beside = place / "beside";
            c.prepare(folder, beside);
            if (c.otherOwner && !giveAway(folder))
            {
                ownerKept = true;
                continue;
            }
            const bool wasLink = fs::is_symlink(fs::symlink_status(folder));
            const mode_t besideMode = fs::exists(beside) ? modeOf(beside) : 0;
            const uid_t ownerBefore = ownerOf(folder);

            EXPECT_EQ(c.passes, privatefiles::isOurFolder(folder.string()));
            struct stat st {};
            ASSERT_EQ(0, ::lstat(folder.c_str(), &st));
            EXPECT_EQ(c.passes, privatefiles::isOurFolder(st));

            EXPECT_EQ(repairs ? c.passesRepaired : c.passes, privatefiles::makeOurFolder(folder.string(), existing));
            // Nothing is ever followed through a link, made there or handed to anyone.
            EXPECT_EQ(wasLink, fs::is_symlink(fs::symlink_status(folder)));
            EXPECT_EQ(besideMode, fs::exists(beside) ? modeOf(beside) : 0);
            EXPECT_EQ(ownerBefore, ownerOf(folder));
            if (!wasLink)
            {
                EXPECT_EQ(repairs ? c.modeAfterRepair : c.modeAfterKeep, modeOf(folder));
            }
        }
    }
    if (ownerKept)
        GTEST_SKIP() << "this process may not hand a folder to another user";
}

TEST_F(PrivateFilesRule, AMissingFolderIsMadePrivateWhateverTheMask)
{
    for (const mode_t mask : { 0u, 022u, 077u })
    {
        SCOPED_TRACE(mask);
        const fs::path folder = freshCase() / "made";
        ::umask(mask);
        EXPECT_TRUE(privatefiles::makeOurFolder(folder.string()));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
        EXPECT_EQ(0700u, modeOf(folder));
        EXPECT_EQ(::geteuid(), ownerOf(folder));
    }
    // Nothing is made where the parent is missing.
    EXPECT_FALSE(privatefiles::makeOurFolder((root / "absent" / "made").string()));
    EXPECT_FALSE(fs::exists(root / "absent"));
}

TEST_F(PrivateFilesRule, FilesPassOnlyAsOurOwnRegularFileWithModeExactly0600)
{
    const auto fileOfMode = [](mode_t mode) { return [mode](const fs::path& f, const fs::path&) { makeFile(f, mode); }; };
    const struct Case
    {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& beside)> prepare;
        bool otherOwner; // then handed to another user
        bool passes;
    } cases[] = {
        { "mode 0600", fileOfMode(0600), false, true },
        { "mode 0644", fileOfMode(0644), false, false },
        { "mode 0640", fileOfMode(0640), false, false },
        { "mode 0606", fileOfMode(0606), false, false },
        { "mode 0400", fileOfMode(0400), false, false },
        { "mode 0700", fileOfMode(0700), false, false },
        { "sticky 01600", fileOfMode(01600), false, false },
        { "set-group-id 02600", fileOfMode(02600), false, false },
        { "set-user-id 04600", fileOfMode(04600), false, false },
        { "another owner, mode 0600", fileOfMode(0600), true, false },
        { "a symbolic link to a private file",
          [](const fs::path& f, const fs::path& beside) {
              makeFile(beside, 0600);
              fs::create_symlink(beside, f);
          },
          false, false },
        { "a folder of mode 0600", [](const fs::path& f, const fs::path&) { makeFolder(f, 0600); }, false, false },
        { "a named pipe of mode 0600",
          [](const fs::path& f, const fs::path&) {
              ASSERT_EQ(0, ::mkfifo(f.c_str(), 0600));
              ASSERT_EQ(0, ::chmod(f.c_str(), 0600));
          },
          false, false },
    };

    bool ownerKept = false;
    const int descriptorsBefore = openDescriptors();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path place = freshCase();
        const fs::path file = place / "file";
        const fs::path beside = place / "beside";
        c.prepare(file, beside);
        if (c.otherOwner && !giveAway(file))
        {
            ownerKept = true;
            continue;
        }
        const mode_t modeBefore = modeOf(file);

        struct stat seen {};
        EXPECT_EQ(c.passes, privatefiles::statOurFile(file.string(), seen));
        EXPECT_EQ(c.passes, privatefiles::isOurFile(seen));
        // Opening, also with O_CREAT (which must never make a file through a link or change
        // one that is there); a pipe opens at once and is refused.
        for (const int flags : { O_RDONLY, O_RDWR, O_RDWR | O_CREAT })
        {
            SCOPED_TRACE(flags);
            struct stat opened {};
            const int fd = privatefiles::openOurFile(file.string(), flags, opened);
            EXPECT_EQ(c.passes, fd >= 0);
            if (fd >= 0)
            {
                EXPECT_TRUE(privatefiles::isSameFile(opened, seen));
                ::close(fd);
            }
        }
        EXPECT_EQ(modeBefore, modeOf(file));
        if (fs::exists(beside))
        {
            EXPECT_EQ(0600u, modeOf(beside));
        }
    }
    EXPECT_EQ(descriptorsBefore, openDescriptors()); // a refused file is never left open
    if (ownerKept)
        GTEST_SKIP() << "this process may not hand a file to another user";
}

TEST_F(PrivateFilesRule, AFileMadeByOpeningIsPrivateAndNeverMadeThroughALink)
{
    for (const mode_t mask : { 0u, 022u, 077u })
    {
        SCOPED_TRACE(mask);
        const fs::path file = freshCase() / "made";
        ::umask(mask);
        struct stat opened {};
        const int fd = privatefiles::openOurFile(file.string(), O_RDWR | O_CREAT | O_EXCL, opened);
        ASSERT_GE(fd, 0);
        ::close(fd);
        EXPECT_TRUE(privatefiles::isOurFile(opened));
        EXPECT_EQ(0600u, modeOf(file));
    }

    // A dangling link in the file's place: nothing is made at its target.
    const fs::path place = freshCase();
    fs::create_symlink(place / "target", place / "file");
    struct stat opened {};
    EXPECT_EQ(-1, privatefiles::openOurFile((place / "file").string(), O_RDWR | O_CREAT, opened));
    EXPECT_FALSE(fs::exists(fs::symlink_status(place / "target")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(place / "file")));
}

TEST_F(PrivateFilesRule, AFileSwappedInAfterItsCheckIsRefusedOnTheOpenedDescriptor)
{
    const fs::path place = freshCase();
    const fs::path file = place / "file";
    makeFile(file, 0600);
    struct stat seen {};
    ASSERT_TRUE(privatefiles::statOurFile(file.string(), seen));

    struct stat opened {};
    int fd = privatefiles::openOurFile(file.string(), O_RDONLY, opened, &seen);
    ASSERT_GE(fd, 0);
    ::close(fd);

    // Another private file of ours, renamed into the place: still ours, but not the one seen.
    makeFile(place / "other", 0600);
    ASSERT_EQ(0, ::rename((place / "other").c_str(), file.c_str()));
    EXPECT_EQ(-1, privatefiles::openOurFile(file.string(), O_RDONLY, opened, &seen));
    EXPECT_EQ(-1, privatefiles::openOurFile(file.string(), O_RDWR, opened, &seen));
    fd = privatefiles::openOurFile(file.string(), O_RDONLY, opened);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
}
