// Which names are the engine's own temporaries, and what the sweep leaves alone.

#include "takes/TakeLeftovers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace
{
namespace fs = std::filesystem;

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kHex32 = "0123456789abcdef0123456789abcdef";
const std::string kHex64 = kHex32 + kHex32;

TEST(TakeLeftovers, NamesTable)
{
    struct Case
    {
        std::string name;
        bool ours;
    } cases[] = {
        { kUuid + ".audio.tmp", true },
        { kUuid + ".audio.tmp.json.tmp", true },
        { kHex32 + ".remote.tmp", true },
        { kHex32 + ".remote.tmp.json.tmp", true },
        { kHex64 + ".remote-resume.tmp.json.tmp", true },
        { kHex64 + ".remote-resume.tmp", false }, // resumed by a later session
        { "0F8FAD5B-D9CB-469F-A165-70867728950E.audio.tmp", false },
        { kUuid.substr(1) + ".audio.tmp", false },
        { "notes.audio.tmp", false },
        { kUuid + ".audio.tmp.bak", false },
        { kHex32 + "0.remote.tmp", false },
        { kHex64 + ".remote.tmp", false },
        { kHex32 + ".remote-resume.tmp.json.tmp", false },
        { ".audio.tmp", false },
        { kUuid + ".wav", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ours, isTakeTemporaryName(c.name)) << c.name;
}

TEST(TakeLeftovers, SweepsOnlyOldRegularFiles)
{
    char base[] = "/tmp/qv-leftovers-XXXXXX";
    const fs::path folder = ::mkdtemp(base);
    const auto write = [&](const std::string& name, size_t size) {
        std::ofstream(folder / name) << std::string(size, 'x');
        return folder / name;
    };
    const fs::path old = write(kUuid + ".audio.tmp", 100);
    const fs::path oldSidecar = write(kHex32 + ".remote.tmp.json.tmp", 10);
    const fs::path resumable = write(kHex64 + ".remote-resume.tmp", 50);
    fs::create_symlink(resumable, folder / ("1" + kUuid.substr(1) + ".audio.tmp"));
    fs::create_directory(folder / ("2" + kUuid.substr(1) + ".audio.tmp"));
    const auto startedAt = fs::file_time_type::clock::now();
    const fs::path recent = write("3" + kUuid.substr(1) + ".audio.tmp", 10);
    fs::last_write_time(old, startedAt - std::chrono::hours(1));
    fs::last_write_time(oldSidecar, startedAt - std::chrono::hours(1));
    fs::last_write_time(resumable, startedAt - std::chrono::hours(1));
    fs::last_write_time(recent, startedAt + std::chrono::seconds(1));

    const LeftoverSweep sweep = removeTakeLeftovers(folder.string(), startedAt);
    EXPECT_EQ(2u, sweep.files);
    EXPECT_EQ(110u, sweep.bytes);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(oldSidecar));
    EXPECT_TRUE(fs::exists(resumable));
    EXPECT_TRUE(fs::is_symlink(folder / ("1" + kUuid.substr(1) + ".audio.tmp")));
    EXPECT_TRUE(fs::is_directory(folder / ("2" + kUuid.substr(1) + ".audio.tmp")));
    EXPECT_TRUE(fs::exists(recent));
    fs::remove_all(folder);
}
} // namespace
