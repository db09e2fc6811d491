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

// A lower-case version 4 UUID. Cases that need one of the wrong length drop its first character.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kHex32 = "0123456789abcdef0123456789abcdef";
const std::string kHex64 = kHex32 + kHex32;
// The title part ends in '_' itself, so two underscores stand before the sample rate, as in real
// take names.
const std::string kTake = "2025-03-07_14-05-09_Verse_2__48000Hz_24bit_mono_" + kUuid;

// The whole name has to match: a prefix, a suffix, one digit more or less, or upper-case letters
// make it foreign. The length of the hex part belongs to the ending, so 32 digits go with
// ".remote.tmp" and 64 with ".remote-resume.tmp.json.tmp"; swapping them is refused.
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
        // Beside a take copied into place where the file system has no links.
        { kTake + ".wav.tmp", true },
        { kTake + ".json.tmp", true },
        { "2025-03-07_14-05-09_Verse_2__48000Hz_24bit_stereo_3_" + kUuid + ".json.tmp", true },
        { kTake + ".wav", false },
        { kTake + ".json", false },
        { kTake + ".tmp", false },
        { "2025-03-07_14-05-09_Verse 2_48000Hz_24bit_mono_" + kUuid + ".wav.tmp", false },
        { "2025-03-07_14-05-09_Verse_48000Hz_24bit_quad_" + kUuid + ".wav.tmp", false },
        { "2025-03-07_14-05-09_Verse_48000Hz_24bit_mono_" + kUuid.substr(1) + ".wav.tmp", false },
        { "2025-03-07_Verse_48000Hz_24bit_mono_" + kUuid + ".wav.tmp", false },
        { "my-" + kTake + ".wav.tmp", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ours, isTakeTemporaryName(c.name)) << c.name;
}

// Sets one obstacle per file: the name, the kind of entry or the age. An entry may go only if all
// three allow it.
TEST(TakeLeftovers, SweepsOnlyOldRegularFiles)
{
    // mkdtemp writes the final name over the X's, so this must be an array that can be changed,
    // not a pointer to a literal.
    char base[] = "/tmp/qv-leftovers-XXXXXX";
    const fs::path folder = ::mkdtemp(base);
    const auto write = [&](const std::string& name, size_t size) {
        std::ofstream(folder / name) << std::string(size, 'x');
        return folder / name;
    };
    const fs::path old = write(kUuid + ".audio.tmp", 100);
    const fs::path oldSidecar = write(kHex32 + ".remote.tmp.json.tmp", 10);
    const fs::path resumable = write(kHex64 + ".remote-resume.tmp", 50);
    // Replacing the first digit keeps the UUID valid and the name new. The link and the folder
    // below have names the sweep would take, so only their kind protects them.
    fs::create_symlink(resumable, folder / ("1" + kUuid.substr(1) + ".audio.tmp"));
    fs::create_directory(folder / ("2" + kUuid.substr(1) + ".audio.tmp"));
    // Stands for the moment the engine started. Temporaries written after it may belong to work in
    // progress, which is why the recent file has to survive.
    const auto startedAt = fs::file_time_type::clock::now();
    const fs::path recent = write("3" + kUuid.substr(1) + ".audio.tmp", 10);
    fs::last_write_time(old, startedAt - std::chrono::hours(1));
    fs::last_write_time(oldSidecar, startedAt - std::chrono::hours(1));
    // As old as the two files that go, so it is kept for its name and not for its age.
    fs::last_write_time(resumable, startedAt - std::chrono::hours(1));
    fs::last_write_time(recent, startedAt + std::chrono::seconds(1));

    const LeftoverSweep sweep = removeTakeLeftovers(folder.string(), startedAt);
    EXPECT_EQ(2u, sweep.files);
    // 100 bytes of audio and 10 of sidecar; nothing that was kept is counted.
    EXPECT_EQ(110u, sweep.bytes);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(oldSidecar));
    EXPECT_TRUE(fs::exists(resumable));
    EXPECT_TRUE(fs::is_symlink(folder / ("1" + kUuid.substr(1) + ".audio.tmp")));
    EXPECT_TRUE(fs::is_directory(folder / ("2" + kUuid.substr(1) + ".audio.tmp")));
    EXPECT_TRUE(fs::exists(recent));
    fs::remove_all(folder);
}

// A leftover ".json.tmp" beside a take's WAV, with no ".json", marks a commit that was cut off
// before its end, so the WAV goes too. Each stem below stands for one state in which a copy can be
// interrupted, plus one that isn't the engine's.
TEST(TakeLeftovers, CopiedTakeWithoutItsSidecarGoesWithItsTemporary)
{
    char base[] = "/tmp/qv-leftovers-XXXXXX";
    const fs::path folder = ::mkdtemp(base);
    const auto startedAt = fs::file_time_type::clock::now();
    const auto write = [&](const std::string& name, size_t size) {
        std::ofstream(folder / name) << std::string(size, 'x');
        // All files are an hour older than the start, so age never decides here.
        fs::last_write_time(folder / name, startedAt - std::chrono::hours(1));
        return folder / name;
    };
    const std::string cut = kTake;                                // renamed into place, never committed
    const std::string stored = "2025-03-07_14-05-10_Kept_48000Hz_16bit_mono_" + kUuid; // committed
    const std::string copying = "2025-03-07_14-05-11_Half_48000Hz_16bit_mono_" + kUuid; // cut while copying
    const std::string foreign = "2025-03-07_14-05-12_Other_48000Hz_16bit_mono_" + kUuid; // not the engine's
    const fs::path cutWav = write(cut + ".wav", 1000);
    const fs::path cutSidecar = write(cut + ".json.tmp", 10);
    const fs::path storedWav = write(stored + ".wav", 2000);
    const fs::path storedSidecar = write(stored + ".json", 20);
    // Here the finished ".json" exists as well, so the take is complete: only the temporary goes
    // and both stored files stay.
    const fs::path storedTemp = write(stored + ".json.tmp", 20);
    const fs::path halfCopy = write(copying + ".wav.tmp", 300);
    const fs::path halfSidecar = write(copying + ".json.tmp", 30);
    const fs::path foreignWav = write(foreign + ".wav", 4000); // a WAV without sidecar and no temporary
    // Shares its UUID with a temporary that is removed, but its name isn't a take's name, so it
    // stays.
    const fs::path otherWav = write(kUuid + ".wav", 5000);
    write(kUuid + ".audio.tmp", 1000); // the received audio, removed as ever

    const LeftoverSweep sweep = removeTakeLeftovers(folder.string(), startedAt);
    EXPECT_EQ(5u, sweep.files); // the temporaries; a WAV is counted only in bytes
    // In order: the cut take's sidecar and WAV, the stored take's temporary, the two halves of the
    // interrupted copy and the received audio, 2360 bytes together.
    EXPECT_EQ(10u + 1000u + 20u + 300u + 30u + 1000u, sweep.bytes);
    for (const auto& gone : { cutWav, cutSidecar, storedTemp, halfCopy, halfSidecar })
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const auto& kept : { storedWav, storedSidecar, foreignWav, otherWav })
        EXPECT_TRUE(fs::exists(kept)) << kept;
    fs::remove_all(folder);
}
} // namespace
