// File status and folder listings: millisecond file times (finer than the framework's
// whole seconds), symbolic links followed, folders told from files, missing paths.

#include "FileStatus.h"

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Returns void because gtest's ASSERT macros return from the function they stand in. A failure
// here therefore ends only this helper, and the calling test goes on.
void setModified(const juce::File& file, int64_t ms)
{
    timespec times[2] {};
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
    // The extra 123456 ns lie below the millisecond, so the status must cut them off:
    // 1700000000789 becomes 1700000000 s and 789123456 ns and has to read back as ...789. A
    // negative ms would give a negative tv_nsec, so pass times from 1970 on.
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000 + 123456;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0), 0);
}

/** A temporary folder of the test's own, removed however the test ends. */
class FileStatus : public ::testing::Test
{
protected:
    // createTempFile only picks an unused name, so the folder has to be made here.
    void SetUp() override { ASSERT_TRUE(folder.createDirectory()); }
    void TearDown() override { folder.deleteRecursively(); }

    const juce::File folder = juce::File::createTempFile("file-status");
};
} // namespace

TEST_F(FileStatus, MillisecondTimesFilesFoldersAndLinks)
{
    const auto file = folder.getChildFile("a.json");
    ASSERT_TRUE(file.replaceWithText("{}"));
    setModified(file, 1700000000789);
    ASSERT_TRUE(folder.getChildFile("sub").createDirectory());
    // A relative link target is resolved from the link's own folder, not from the working
    // directory.
    ASSERT_EQ(::symlink("a.json", folder.getChildFile("link.json").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ(::symlink("missing", folder.getChildFile("broken.wav").getFullPathName().toRawUTF8()), 0);
    ASSERT_TRUE(folder.getChildFile(".hidden").replaceWithText("x"));

    const auto status = qvplatform::fileStatus(file.getFullPathName().toStdString());
    EXPECT_TRUE(status.exists);
    EXPECT_TRUE(status.isRegularFile);
    EXPECT_FALSE(status.isDirectory);
    EXPECT_EQ(status.modifiedMs, 1700000000789);
    EXPECT_FALSE(qvplatform::fileStatus(folder.getChildFile("nothing").getFullPathName().toStdString()).exists);
    EXPECT_FALSE(qvplatform::fileStatus("").exists);
    EXPECT_TRUE(qvplatform::fileStatus(folder.getFullPathName().toStdString()).isDirectory);

    std::vector<qvplatform::DirectoryEntry> entries;
    ASSERT_TRUE(qvplatform::listDirectory(folder.getFullPathName().toStdString(), entries));
    // Directory order is not fixed, so sorting by name gives the indices below their meaning; '.'
    // sorts before the letters.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // Five means that "." and ".." are left out. The ASSERT also guards the indexing that follows.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, ".hidden");
    EXPECT_EQ(entries[1].name, "a.json");
    EXPECT_EQ(entries[1].status.modifiedMs, 1700000000789);
    EXPECT_EQ(entries[2].name, "broken.wav");
    EXPECT_FALSE(entries[2].status.exists);
    EXPECT_EQ(entries[3].name, "link.json");
    EXPECT_TRUE(entries[3].status.isRegularFile);
    // The link itself was made just now, so this old time can only be its target's.
    EXPECT_EQ(entries[3].status.modifiedMs, 1700000000789);
    EXPECT_EQ(entries[4].name, "sub");
    EXPECT_TRUE(entries[4].status.isDirectory);

    EXPECT_FALSE(qvplatform::listDirectory(folder.getChildFile("nothing").getFullPathName().toStdString(), entries));
    // The vector still held the five entries of the listing above, so a failed call has to clear
    // it.
    EXPECT_TRUE(entries.empty());
    EXPECT_FALSE(qvplatform::listDirectory(file.getFullPathName().toStdString(), entries));
}
