// Creating the recordings folder flushes every level it made, and the folder that holds them.

#include "support/Folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

struct FolderCreationTest : ::testing::Test
{
    std::string base;
    std::vector<std::string> flushed;

    FolderCreationTest()
    {
        // mkdtemp() writes the unique name over the XXXXXX, so this must be a writable array and
        // not a pointer to a literal; base copies the result before the array goes away.
        char name[] = "/tmp/qv-folders-XXXXXX";
        base = ::mkdtemp(name);
    }
    ~FolderCreationTest() override { fs::remove_all(base); }

    /** Records each flush, and really flushes, so that a name that is no folder fails. */
    FolderFlush recorder(bool fails = false)
    {
        return [this, fails](const std::string& folder) {
            flushed.push_back(folder);
            // The real flush comes first in the condition, so it runs even with fails set; only
            // the reported result turns false.
            return flushFolder(folder) && !fails;
        };
    }
};

// A new folder's entry is stored in the folder that holds it, so base is flushed although it
// existed already: three levels made, four flushes.
TEST_F(FolderCreationTest, EachCreatedLevelAndItsHolderAreFlushedDeepestFirst)
{
    const std::string path = base + "/Music/Quorvin/Recordings";
    const FolderCreation made = createFolders(path, 0755, recorder());
    EXPECT_TRUE(made.exists);
    EXPECT_TRUE(made.flushed);
    const std::vector<std::string> expected { path, base + "/Music/Quorvin", base + "/Music", base };
    EXPECT_EQ(expected, flushed);

    // Made once: a second start flushes nothing.
    flushed.clear();
    EXPECT_TRUE(createFolders(path, 0755, recorder()).exists);
    EXPECT_TRUE(flushed.empty());
}

TEST_F(FolderCreationTest, OnlyTheMissingLevelsAreFlushed)
{
    fs::create_directories(base + "/Music");
    const std::string path = base + "/Music//Quorvin/Recordings/";
    EXPECT_TRUE(createFolders(path, 0755, recorder()).exists);
    // Music existed, so it is flushed as the holder and base is left out. The doubled slash stays
    // in the names, while the trailing one is dropped.
    const std::vector<std::string> expected { base + "/Music//Quorvin/Recordings", base + "/Music//Quorvin",
                                              base + "/Music" };
    EXPECT_EQ(expected, flushed);
}

TEST_F(FolderCreationTest, RelativePathsAreHeldByTheWorkingFolder)
{
    const fs::path before = fs::current_path();
    fs::current_path(base);
    const FolderCreation made = createFolders("Recordings", 0755, recorder());
    // The working folder belongs to the whole process, so it is put back before the fixture
    // deletes base and other tests run.
    fs::current_path(before);
    EXPECT_TRUE(made.exists);
    const std::vector<std::string> expected { "Recordings", "." };
    EXPECT_EQ(expected, flushed);
}

TEST_F(FolderCreationTest, AFailedFlushIsReported)
{
    const FolderCreation made = createFolders(base + "/a/b", 0755, recorder(true));
    EXPECT_TRUE(made.exists);
    EXPECT_FALSE(made.flushed);
    EXPECT_EQ(3u, flushed.size()); // every level is still flushed

    // A folder that cannot be made.
    std::ofstream(base + "/file") << "x";
    flushed.clear();
    // The parent is a regular file, so no level can be made and there is nothing to flush.
    EXPECT_FALSE(createFolders(base + "/file/Recordings", 0755, recorder()).exists);
    EXPECT_TRUE(flushed.empty());
}

TEST(FlushFolder, FoldersOnly)
{
    EXPECT_TRUE(flushFolder("/tmp"));
    EXPECT_FALSE(flushFolder("/nonexistent-folder-of-quorvin"));
    // This path exists but is a file: being there is not enough.
    EXPECT_FALSE(flushFolder("/proc/self/status"));
}
} // namespace
