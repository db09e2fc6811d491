// Where the private folder of the ring and the cue blocks lives: the user's runtime folder
// when it is really the user's, shared memory otherwise. Each case lays out a stand-in for
// /run/user and /dev/shm in a temporary folder of its own.

#include "LiveMicIPC.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
class PrivateFolderPlace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qv-ring-place-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        root = pattern;
        runUser = root / "run-user";
        shm = root / "shm";
        fs::create_directories(runUser);
        fs::create_directories(shm);
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    /** The runtime folder of uid under the stand-in /run/user, made with the given mode. */
    std::string runtimeFolder(uid_t uid, mode_t mode) const
    {
        const std::string path = (runUser / std::to_string(uid)).string();
        EXPECT_EQ(0, ::mkdir(path.c_str(), mode));
        EXPECT_EQ(0, ::chmod(path.c_str(), mode));
        return path;
    }

    std::string place(uid_t uid) const { return LiveMicIPC::folderPathFor(uid, runUser.string(), shm.string()); }

    fs::path root, runUser, shm;
};
} // namespace

TEST_F(PrivateFolderPlace, TheUsersOwnRuntimeFolderHoldsIt)
{
    const uid_t me = ::getuid();
    const auto runtime = runtimeFolder(me, 0700);
    EXPECT_EQ(runtime + "/quorvin", place(me));
}

TEST_F(PrivateFolderPlace, SharedMemoryHoldsItWhenTheRuntimeFolderIsNotTheUsers)
{
    const uid_t me = ::getuid();
    // A folder we own, named for another user id, stands for a runtime folder of another owner.
    const uid_t other = me + 1;
    const struct Case
    {
        const char* name;
        uid_t uid;
        std::function<void()> prepare;
    } cases[] = {
        { "absent", me, [] {} },
        { "mode 0755", me, [&] { runtimeFolder(me, 0755); } },
        { "mode 0770", me, [&] { runtimeFolder(me, 0770); } },
        { "mode 0500", me, [&] { runtimeFolder(me, 0500); } },
        { "another owner", other, [&] { runtimeFolder(other, 0700); } },
        { "a symbolic link to a private folder", me,
          [&] {
              const auto target = (root / "elsewhere").string();
              ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
              fs::create_directory_symlink(target, runUser / std::to_string(me));
          } },
        { "a regular file", me,
          [&] {
              const auto path = (runUser / std::to_string(me)).string();
              FILE* f = std::fopen(path.c_str(), "w");
              ASSERT_NE(nullptr, f);
              std::fclose(f);
              ::chmod(path.c_str(), 0700);
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(runUser, ignored);
        fs::remove_all(root / "elsewhere", ignored);
        fs::create_directories(runUser);
        c.prepare();
        EXPECT_EQ((shm / ("quorvin-" + std::to_string(c.uid))).string(), place(c.uid));
    }
}

TEST_F(PrivateFolderPlace, TheRingFileLiesInTheCallersFolder)
{
    const auto ring = LiveMicIPC::file();
    EXPECT_EQ("LiveMicRingBuffer", ring.getFileName().toStdString());
    // In memory, whichever of the two places the machine offers.
    const std::string folder = ring.getParentDirectory().getFullPathName().toStdString();
    const std::string id = std::to_string(::getuid());
    EXPECT_TRUE(folder == "/run/user/" + id + "/quorvin" || folder == "/dev/shm/quorvin-" + id) << folder;
}
