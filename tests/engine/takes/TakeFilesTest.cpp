// File names, sidecar text, the WAV rules and the commit's refusals, pinned in-process.

#include "support/Sha256.h"
#include "takes/TakeFinalizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::json;
using take_files::AudioFormat;

namespace
{
// ---- WAV fixtures -----------------------------------------------------------------------

void put16(std::string& s, uint32_t v)
{
    // The low byte goes first because RIFF numbers are little-endian: 0x1234 is appended as 34 12.
    // Bits above the low sixteen are dropped.
    s.push_back(char(v & 0xff));
    s.push_back(char((v >> 8) & 0xff));
}

void put32(std::string& s, uint32_t v)
{
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// Builds one RIFF chunk: a four-character id, a 32-bit size, then the payload. Passing sizeField
// writes that number instead of the real length, which is how the tests make a header lie about
// its content.
std::string chunk(const std::string& id, const std::string& payload, std::optional<uint32_t> sizeField = {})
{
    std::string out = id;
    put32(out, sizeField.value_or(uint32_t(payload.size())));
    out += payload;
    // RIFF chunks start at even offsets, so an odd payload is followed by a zero byte that the
    // size field doesn't count. "abc" gives size 3 but takes 12 bytes in all.
    if (payload.size() % 2)
        out.push_back('\0');
    return out;
}

// Builds the 16 bytes of a basic fmt chunk. A negative blockAlign or byteRate means "derive the
// correct value"; any other number is written as given, so a test can break one field alone.
// 24-bit stereo at 48000 Hz derives a block of 6 bytes and a rate of 288000 bytes per second.
std::string fmtPayload(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, int blockAlign = -1,
                       int64_t byteRate = -1)
{
    const uint16_t align = blockAlign >= 0 ? uint16_t(blockAlign) : uint16_t(bits / 8 * channels);
    std::string p;
    put16(p, tag);
    put16(p, channels);
    put32(p, rate);
    put32(p, byteRate >= 0 ? uint32_t(byteRate) : align * rate);
    put16(p, align);
    put16(p, bits);
    return p;
}

std::string riff(const std::string& chunks, std::optional<uint32_t> sizeField = {})
{
    std::string out = "RIFF";
    // The RIFF size covers "WAVE" and the chunks but not the eight bytes of "RIFF" and the size
    // itself, hence the 4.
    put32(out, sizeField.value_or(uint32_t(4 + chunks.size())));
    return out + "WAVE" + chunks;
}

// Makes sample bytes that vary, so shifted or cut audio would not compare equal the way silence
// could. The pattern starts 0, 31, 62 and repeats after 256 bytes.
std::string pcm(size_t bytes)
{
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        data[i] = char(i * 31);
    return data;
}

// A complete, well-formed file with one fmt and one data chunk. The defaults give 12 + 24 + 8 + 64
// = 108 bytes: 32 mono frames of two bytes behind a 44-byte header.
std::string plainWav(uint16_t channels = 1, uint32_t rate = 48000, uint16_t bits = 16, uint16_t tag = 1,
                     size_t frames = 32)
{
    return riff(chunk("fmt ", fmtPayload(tag, channels, rate, bits)) + chunk("data", pcm(frames * bits / 8 * channels)));
}

// Runs the WAV check on a string in memory, through the same kind of reader callback that would
// otherwise read a file.
bool accepted(const std::string& bytes, const AudioFormat& format)
{
    const take_files::ByteReader read = [&](uint64_t offset, void* out, size_t length) {
        // The offset is tested first, so the subtraction can't go below zero, and no sum of offset
        // and length is formed that could overflow.
        if (offset > bytes.size() || length > bytes.size() - offset)
            return false;
        std::memcpy(out, bytes.data() + offset, length);
        return true;
    };
    return take_files::isAcceptedWav(read, bytes.size(), format);
}

// Takes the metadata by value, so the caller's object stays as it was and each case alters a copy
// of its own.
json with(json m, const char* key, json value)
{
    m[key] = std::move(value);
    return m;
}

// The format a take's metadata claims, as opposed to the one in the file's header. With an empty
// codec the cases below expect integer samples; "pcm_f32le" asks for 32-bit float.
AudioFormat fmt(uint16_t channels = 1, int32_t rate = 48000, uint16_t bits = 16, std::string codec = {})
{
    AudioFormat f;
    f.channels = channels;
    f.sampleRate = rate;
    f.bitDepth = bits;
    f.codec = std::move(codec);
    return f;
}
} // namespace

// Letters, digits, '-' and '_' stay, and each other byte becomes one '_', so "../../etc/passwd"
// turns into six underscores and "etc_passwd". An empty title becomes "take", and the result is
// cut at 120 bytes.
TEST(TakeFileNames, TitlePart)
{
    const struct
    {
        std::string title;
        std::string expected;
    } cases[] = {
        { "Verse 2!", "Verse_2_" },
        { "", "take" },
        { "Unknown_Take", "Unknown_Take" },
        { "a-b_c", "a-b_c" },
        { "../../etc/passwd", "______etc_passwd" },
        { "..", "__" },
        { "a/b\\c", "a_b_c" },
        { std::string("nul\0byte", 8), "nul_byte" },
        { "Zo\xc3\xab", "Zo__" },                     // each byte of a two-byte character
        { "\xe2\x99\xab\xe2\x99\xab", "______" },     // only non-ASCII: one '_' per byte
        { std::string(121, 'x'), std::string(120, 'x') },
        { std::string(119, 'x') + "\xc3\xab", std::string(119, 'x') + "_" }, // cut inside the character
        { "tab\there\nnew", "tab_here_new" },
    };
    for (const auto& c : cases)
    {
        const std::string part = take_files::titlePart(c.title);
        EXPECT_EQ(c.expected, part) << c.title;
        // Checked for each title besides the exact text: without a dot or a slash the part can't
        // name another folder or add an extension.
        EXPECT_EQ(std::string::npos, part.find_first_of("/.\\")) << c.title;
    }
}

TEST(TakeFileNames, Stem)
{
    std::tm t {};
    t.tm_year = 2025 - 1900;
    // tm_mon counts from 0, so 2 is March and must come out as "03".
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    const struct
    {
        std::string title;
        int32_t rate;
        uint16_t bits;
        uint16_t channels;
        std::string expected;
    } cases[] = {
        { "Verse 2!", 48000, 24, 1, "2025-03-07_14-05-09_Verse_2__48000Hz_24bit_mono" },
        { "Chorus", 44100, 16, 2, "2025-03-07_14-05-09_Chorus_44100Hz_16bit_stereo" },
        { "", 96000, 32, 1, "2025-03-07_14-05-09_take_96000Hz_32bit_mono" },
        { "x", 8000, 16, 3, "2025-03-07_14-05-09_x_8000Hz_16bit_mono" }, // only 2 is "stereo"
    };
    // A title that ends in '_' keeps it before the separator: "Verse 2!" becomes "Verse_2_", and
    // the stem then has two underscores before the sample rate.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, take_files::baseNameStem(t, c.title, c.rate, c.bits, c.channels));
}

TEST(TakeSidecar, Text)
{
    const struct
    {
        json metadata;
        std::string expected;
    } cases[] = {
        { json::object(), "{}" },
        { { { "title", "A" }, { "takeId", "t1" } }, "{\n    \"takeId\": \"t1\",\n    \"title\": \"A\"\n}" },
        { json::parse(R"({"z": {"b": [1, {"y": 2, "x": []}], "a": {}}, "m": null})"),
          "{\n    \"m\": null,\n    \"z\": {\n        \"a\": {},\n        \"b\": [\n            1,\n            {\n"
          "                \"x\": [],\n                \"y\": 2\n            }\n        ]\n    }\n}" },
        { { { "singerName", "Zo\xc3\xab" } }, "{\n    \"singerName\": \"Zo\xc3\xab\"\n}" },
        { { { "bad", std::string("a\xff") } }, "{\n    \"bad\": \"a\xef\xbf\xbd\"\n}" }, // replaced, not thrown
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, take_files::sidecarText(c.metadata));
}

TEST(TakeWav, Rules)
{
    // Well-formed building blocks of 24 and 72 bytes. Cases that reorder, drop or surround chunks
    // use them, so the layout is the only thing wrong in those files.
    const std::string fmt16 = chunk("fmt ", fmtPayload(1, 1, 48000, 16));
    const std::string data16 = chunk("data", pcm(64));
    // Each case pairs a file with the format its metadata claims. The first group must pass,
    // including the rate limits 8000 and 384000 themselves. In the second group either the format
    // is unsupported, the header disagrees with it, or the chunk structure doesn't hold together.
    // For example, ten data bytes are two and a half frames of 16-bit stereo.
    const struct
    {
        const char* name;
        std::string bytes;
        AudioFormat format;
        bool ok;
    } cases[] = {
        { "16-bit mono", plainWav(), fmt(), true },
        { "24-bit stereo", plainWav(2, 48000, 24), fmt(2, 48000, 24), true },
        { "32-bit integer", plainWav(1, 48000, 32), fmt(1, 48000, 32), true },
        { "float with codec", plainWav(2, 48000, 32, 3), fmt(2, 48000, 32, "pcm_f32le"), true },
        { "float with fmt of 18 and fact", riff(chunk("fmt ", fmtPayload(3, 1, 48000, 32) + std::string(2, '\0'))
                                                + chunk("fact", std::string(4, '\1')) + chunk("data", pcm(64))),
          fmt(1, 48000, 32, "pcm_f32le"), true },
        { "8000 Hz", plainWav(1, 8000), fmt(1, 8000), true },
        { "384000 Hz", plainWav(1, 384000), fmt(1, 384000), true },
        { "LIST before fmt", riff(chunk("LIST", "INFOISFT") + fmt16 + data16), fmt(), true },
        { "odd chunk and pad byte", riff(fmt16 + chunk("junk", "abc") + data16), fmt(), true },
        { "trailing bytes", riff(fmt16 + data16) + "tail", fmt(), true },
        { "garbage after data", riff(fmt16 + data16 + "????????"), fmt(), true },

        { "7999 Hz", plainWav(1, 7999), fmt(1, 7999), false },
        { "384001 Hz", plainWav(1, 384001), fmt(1, 384001), false },
        { "negative rate", plainWav(), fmt(1, -48000), false },
        { "8-bit", plainWav(1, 48000, 8), fmt(1, 48000, 8), false },
        { "3 channels", plainWav(3), fmt(3), false },
        { "0 channels", plainWav(), fmt(0), false },
        { "float without codec", plainWav(1, 48000, 32, 3), fmt(1, 48000, 32), false },
        { "codec with integer tag", plainWav(1, 48000, 32, 1), fmt(1, 48000, 32, "pcm_f32le"), false },
        { "codec with 16 bits", plainWav(1, 48000, 16, 3), fmt(1, 48000, 16, "pcm_f32le"), false },
        { "codec in other case", plainWav(1, 48000, 32, 3), fmt(1, 48000, 32, "PCM_F32LE"), false },
        { "extensible", plainWav(1, 48000, 16, 0xFFFE), fmt(), false },
        { "channels disagree", plainWav(2), fmt(1), false },
        { "rate disagrees", plainWav(1, 44100), fmt(1, 48000), false },
        { "bits disagree", plainWav(1, 48000, 24), fmt(1, 48000, 16), false },
        { "block align", riff(chunk("fmt ", fmtPayload(1, 1, 48000, 16, 4)) + data16), fmt(), false },
        { "byte rate", riff(chunk("fmt ", fmtPayload(1, 1, 48000, 16, -1, 96001)) + data16), fmt(), false },
        { "fmt shorter than 16", riff(chunk("fmt ", fmtPayload(1, 1, 48000, 16).substr(0, 14)) + data16), fmt(),
          false },
        { "43 bytes", plainWav().substr(0, 43), fmt(), false },
        { "44 bytes, empty data", riff(fmt16 + chunk("data", "")), fmt(), false },
        { "not RIFF", "RIFX" + plainWav().substr(4), fmt(), false },
        { "not WAVE", plainWav().substr(0, 8) + "WAVF" + plainWav().substr(12), fmt(), false },
        { "RIFF size all ones", riff(fmt16 + data16, 0xFFFFFFFFu), fmt(), false },
        { "RIFF size one too big", riff(fmt16 + data16, uint32_t(4 + fmt16.size() + data16.size() + 1)), fmt(),
          false },
        { "data before fmt", riff(data16 + fmt16), fmt(), false },
        { "no data", riff(fmt16 + chunk("LIST", pcm(64))), fmt(), false },
        { "no fmt", riff(data16), fmt(), false },
        { "data size all ones", riff(fmt16 + chunk("data", pcm(64), 0xFFFFFFFFu)), fmt(), false },
        { "chunk size all ones", riff(chunk("LIST", pcm(8), 0xFFFFFFFFu) + fmt16 + data16), fmt(), false },
        { "data one byte past end", riff(fmt16 + chunk("data", pcm(64), 66)), fmt(), false },
        { "misaligned stereo", riff(chunk("fmt ", fmtPayload(1, 2, 48000, 16)) + chunk("data", pcm(10))), fmt(2),
          false },
        { "misaligned 24-bit", riff(chunk("fmt ", fmtPayload(1, 1, 48000, 24)) + chunk("data", pcm(64))),
          fmt(1, 48000, 24), false },
        { "pad byte runs past the end", riff(fmt16 + chunk("odd!", "abc").substr(0, 11)), fmt(), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.ok, accepted(c.bytes, c.format)) << c.name;
}

TEST(TakeWav, SizeArithmeticNeverWraps)
{
    // Offsets near 4 GiB in a file that claims to be larger than any 32-bit size: the walk
    // must compare in 64 bits and refuse, never wrap around to an earlier offset.
    const std::string head = riff(chunk("fmt ", fmtPayload(1, 1, 48000, 16)));
    // 4 GiB plus 256 bytes, so a size kept in 32 bits would shrink to 256.
    const uint64_t fakeSize = 0x1'0000'0100ull;
    std::string bytes = head;
    put32(bytes, 0); // overwritten below
    bytes.resize(bytes.size() - 4);
    // The LIST header starts at offset 36 and its content at 44. Adding the size 0xFFFFFFF0 gives
    // 0x10000001C, which is still inside the claimed file. In 32 bits the same sum would wrap to
    // 28, back in the middle of the fmt chunk.
    bytes += "LIST";
    put32(bytes, 0xFFFFFFF0u);
    const take_files::ByteReader read = [&](uint64_t offset, void* out, size_t length) {
        // Zeros first, then whatever real bytes overlap the request, so the huge file needs no
        // memory and reads as zeros after its short head.
        std::memset(out, 0, length);
        if (offset < bytes.size())
            std::memcpy(out, bytes.data() + offset, std::min<uint64_t>(length, bytes.size() - offset));
        return offset + length <= fakeSize;
    };
    EXPECT_FALSE(take_files::isAcceptedWav(read, fakeSize, fmt()));
}

TEST(TakeDigest, KnownValuesAndFiles)
{
    // The published SHA-256 values for the empty message and for "abc". They tie the hash to the
    // standard, while the checks below only compare its own results with each other.
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", sha256Hex(""));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", sha256Hex("abc"));
    // Three MiB and 17 bytes: long enough to need many reads, and not a multiple of the hash's
    // 64-byte block, so the last block is a partial one.
    const std::string big = pcm(3 * 1048576 + 17);
    Sha256 pieces;
    // 4093 isn't a multiple of 64 either, so the pieces keep ending inside a block and the hash
    // has to carry the rest over to the next update.
    for (size_t at = 0; at < big.size(); at += 4093)
        pieces.update(big.data() + at, std::min<size_t>(4093, big.size() - at));
    const std::string whole = sha256Hex(big);
    EXPECT_EQ(whole, pieces.finalHex());

    const fs::path path = fs::temp_directory_path() / ("qv-digest-" + std::to_string(::getpid()));
    // The unnamed stream closes at the end of this statement, so all bytes are in the file before
    // it is hashed.
    std::ofstream(path, std::ios::binary) << big;
    EXPECT_EQ(whole, take_files::sha256OfFile(path.string()));
    fs::remove(path);
    // A file that can't be found gives an empty string, not an exception and not the digest of
    // empty input.
    EXPECT_EQ("", take_files::sha256OfFile(path.string()));
}

// ---- the commit in a folder of its own --------------------------------------------------------

class TakeCommit : public ::testing::Test
{
protected:
    // Process id and test name keep tests that run side by side out of each other's folder. It is
    // emptied first because a run that was cut off may have left files, and several tests compare
    // the folder's full content.
    void SetUp() override
    {
        folder = fs::temp_directory_path() / ("qv-takes-" + std::to_string(::getpid()) + "-"
                                              + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    // Runs after a failed ASSERT as well, so a test that stops early still cleans up.
    void TearDown() override { fs::remove_all(folder); }

    // Writes an upload as the commit expects to find it and returns its path. The counter gives
    // each upload in a test a new name, since one test may stage several.
    std::string stage(const std::string& bytes)
    {
        const fs::path path = folder / ("upload-" + std::to_string(++counter) + ".audio.tmp");
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // Metadata that agrees with plainWav's defaults and with the given bytes, so a commit succeeds
    // unless a test changes something. Calls without an id share "take-1", which the duplicate
    // test relies on.
    static json metaFor(const std::string& bytes, const std::string& takeId = "take-1")
    {
        return { { "takeId", takeId },    { "title", "Verse 2!" },        { "sampleRate", 48000 },
                 { "bitDepth", 16 },      { "channels", 1 },              { "sizeBytes", bytes.size() },
                 { "sha256", sha256Hex(bytes) }, { "durationMs", 1 } };
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            out.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting makes lists comparable and puts a take's ".json"
        // before its ".wav".
        std::sort(out.begin(), out.end());
        return out;
    }

    // Holds both the staged uploads and the stored takes, so names() also shows anything a commit
    // leaves behind.
    fs::path folder;
    int counter = 0;
};

TEST_F(TakeCommit, StoresWavAndSidecarAndConsumesTheUpload)
{
    const std::string audio = plainWav();
    json meta = metaFor(audio);
    // A field the engine has no use for, with its keys out of order. It must still reach the
    // sidecar, which is compared with sidecarText(meta) at the end.
    meta["extra"] = { { "b", 1 }, { "a", 2 } };
    const std::string upload = stage(audio);
    const TakeCommitResult r = finalizeTakeLocally(meta, upload, folder.string());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ("received", r.message);
    EXPECT_FALSE(fs::exists(upload));
    const auto files = names();
    // Has to stop the test on failure, because files[0] and files[1] are read below.
    ASSERT_EQ(2u, files.size());
    // The name is the stem, then a random UUID: the third group starts with its version, 4, and
    // the fourth with 8, 9, a or b for the variant.
    EXPECT_TRUE(std::regex_match(files[1], std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_Verse_2__48000Hz_16bit_mono_)"
                                                      R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.wav)")))
        << files[1];
    EXPECT_EQ((folder / files[1]).string(), r.savedPath);
    std::ifstream wav(r.savedPath, std::ios::binary), side(folder / files[0], std::ios::binary);
    EXPECT_EQ(audio, std::string(std::istreambuf_iterator<char>(wav), {}));
    EXPECT_EQ(take_files::sidecarText(meta), std::string(std::istreambuf_iterator<char>(side), {}));
}

TEST_F(TakeCommit, CollisionNumberOnlyForNamesWithoutUuid)
{
    const std::string audio = plainWav();
    // Occupy the plain name and "_2" for every second this commit may run in.
    const std::time_t now = std::time(nullptr);
    // The commit takes its time from the clock, a little later than this loop. Covering five
    // seconds keeps the names occupied even if the second changes in between.
    for (std::time_t t = now; t < now + 5; ++t)
    {
        std::tm local {};
        localtime_r(&t, &local);
        const std::string stem = take_files::baseNameStem(local, "Verse 2!", 48000, 16, 1);
        std::ofstream(folder / (stem + ".wav")) << "x";
        fs::create_directory(folder / (stem + "_2.wav")); // any type of entry counts
    }
    const TakeCommitResult r = finalizeTakeLocally(metaFor(audio), stage(audio), folder.string());
    ASSERT_TRUE(r.ok) << r.message;
    // With the plain name and "_2" taken, the next free number is 3. The number is chosen by
    // looking at names without a UUID, and the 36 characters of the UUID follow it.
    EXPECT_TRUE(std::regex_search(r.savedPath, std::regex(R"(_16bit_mono_3_[0-9a-f-]{36}\.wav$)"))) << r.savedPath;
}

TEST_F(TakeCommit, Refusals)
{
    const std::string audio = plainWav();
    const struct
    {
        const char* name;
        // Edits metadata that is otherwise valid, so the message can be traced to this one change.
        std::function<void(json&)> change;
        // The expected message also shows which check answers. An upper-case digest has the right
        // length and gets as far as the comparison, while one of 63 characters is turned down
        // earlier. Three cases expect "received": bit depth and channels count only by their low
        // 16 bits, so 65536 + 16 acts as 16, and 48000.0 passes as a whole number.
        std::string message;
    } cases[] = {
        { "empty id", [](json& m) { m["takeId"] = ""; }, "Invalid take identity, size or digest" },
        { "id of 129 bytes", [](json& m) { m["takeId"] = std::string(129, 'i'); },
          "Invalid take identity, size or digest" },
        { "size one short", [&](json& m) { m["sizeBytes"] = audio.size() - 1; }, "Invalid take identity, size or digest" },
        { "negative size", [](json& m) { m["sizeBytes"] = -1; }, "Invalid take identity, size or digest" },
        { "digest of 63", [](json& m) { m["sha256"] = m["sha256"].get<std::string>().substr(1); },
          "Invalid take identity, size or digest" },
        { "upper-case digest",
          [](json& m) {
              auto s = m["sha256"].get<std::string>();
              // toupper is undefined for negative values, hence the cast to unsigned char.
              for (auto& c : s)
                  c = char(std::toupper(static_cast<unsigned char>(c)));
              m["sha256"] = s;
          },
          "SHA-256 mismatch" },
        { "bit depth 8", [](json& m) { m["bitDepth"] = 8; }, "Unsupported WAV format" },
        { "bit depth low 16 bits", [](json& m) { m["bitDepth"] = 65536 + 16; }, "received" },
        { "channels low 16 bits", [](json& m) { m["channels"] = 65536 * 3 + 1; }, "received" },
        { "integral float rate", [](json& m) { m["sampleRate"] = 48000.0; }, "received" },
    };
    for (const auto& c : cases)
    {
        // Each case has an id of its own, because accepted takes stay in the folder and a repeated
        // id would be answered as a duplicate.
        json meta = metaFor(audio, std::string("id-") + c.name);
        c.change(meta);
        const std::string upload = stage(audio);
        // Taken after staging, so it includes the upload. That is why a refusal must leave exactly
        // one name fewer.
        const auto before = names();
        const TakeCommitResult r = finalizeTakeLocally(meta, upload, folder.string());
        EXPECT_EQ(c.message, r.message) << c.name;
        // The upload is consumed whether the take is stored or refused; only the exceptions in the
        // next test leave it in place.
        EXPECT_FALSE(fs::exists(upload)) << c.name;
        if (!r.ok)
        {
            EXPECT_EQ("", r.savedPath);
            EXPECT_EQ(before.size() - 1, names().size()) << c.name; // only the upload is gone
        }
    }
}

// A value of the wrong JSON type is no refusal with a message: the call throws, stores nothing and
// doesn't touch the upload. A caller therefore has to handle both outcomes and still owns the
// upload after an exception.
TEST_F(TakeCommit, WrongTypesThrowAndLeaveTheUpload)
{
    const std::string audio = plainWav();
    const struct
    {
        const char* name;
        json metadata;
    } cases[] = {
        { "array", json::array({ 1, 2 }) },
        { "text", "take" },
        { "id as number", with(metaFor(audio), "takeId", 5) },
        { "rate as text", with(metaFor(audio), "sampleRate", "48000") },
        { "rate as bool", with(metaFor(audio), "sampleRate", true) },
        { "rate too large a float", with(metaFor(audio), "sampleRate", 1e300) },
        { "title null", with(metaFor(audio), "title", nullptr) },
        { "codec as number", with(metaFor(audio), "codec", 3) },
        { "size as text", with(metaFor(audio), "sizeBytes", "44") },
        { "nested 65 deep", [] {
              json m = metaFor(plainWav());
              json deep = json::array();
              // Starts with one empty array and wraps it 64 times, which makes 65 arrays inside
              // each other.
              for (int i = 0; i < 64; ++i)
                  deep = json::array({ deep });
              m["deep"] = deep;
              return m;
          }() },
    };
    for (const auto& c : cases)
    {
        const std::string upload = stage(audio);
        EXPECT_THROW(finalizeTakeLocally(c.metadata, upload, folder.string()), json::exception) << c.name;
        EXPECT_TRUE(fs::exists(upload)) << c.name;
        // The upload is still there after the throw, so the test removes it before the next case.
        fs::remove(upload);
    }
    // A missing upload or a missing target folder is reported by another exception type than bad
    // metadata.
    EXPECT_THROW(finalizeTakeLocally(metaFor(audio), (folder / "missing.tmp").string(), folder.string()),
                 fs::filesystem_error);
    EXPECT_THROW(finalizeTakeLocally(metaFor(audio), stage(audio), (folder / "no-such-folder").string()),
                 fs::filesystem_error);
}

TEST_F(TakeCommit, SidecarThatCannotBeWritten)
{
    const std::string audio = plainWav();
    const std::string upload = stage(audio);
    // The commit writes the sidecar under the upload's path plus ".json.tmp" first. A folder of
    // that name makes opening it fail, without relying on permissions, which a root user would
    // bypass.
    fs::create_directory(upload + ".json.tmp"); // the temporary sidecar's name is taken by a folder
    const TakeCommitResult r = finalizeTakeLocally(metaFor(audio), upload, folder.string());
    EXPECT_EQ("Could not save take metadata", r.message);
    EXPECT_FALSE(fs::exists(upload));
    fs::remove(upload + ".json.tmp");
    // No WAV may appear when its sidecar can't be saved, so nothing of the take is left.
    EXPECT_TRUE(names().empty());
}

TEST_F(TakeCommit, SidecarLinkIsNotFollowed)
{
    const std::string audio = plainWav();
    const std::string upload = stage(audio);
    const fs::path victim = folder / "victim.txt";
    std::ofstream(victim) << "keep";
    // Writing through this link would overwrite the victim. The commit must fail instead, and the
    // check of "keep" shows that the target was neither truncated nor changed.
    fs::create_symlink(victim, upload + ".json.tmp");
    const TakeCommitResult r = finalizeTakeLocally(metaFor(audio), upload, folder.string());
    EXPECT_EQ("Could not save take metadata", r.message);
    std::ifstream in(victim);
    EXPECT_EQ("keep", std::string(std::istreambuf_iterator<char>(in), {}));
}

TEST_F(TakeCommit, Duplicates)
{
    const std::string audio = plainWav();
    const TakeCommitResult first = finalizeTakeLocally(metaFor(audio), stage(audio), folder.string());
    ASSERT_TRUE(first.ok);
    const auto stored = names();

    // Same id and same audio, as when a sender repeats an upload. The answer is a success that
    // names the first file, and the equal listing shows that no second copy was stored and the new
    // upload was removed.
    const TakeCommitResult again = finalizeTakeLocally(metaFor(audio), stage(audio), folder.string());
    EXPECT_TRUE(again.ok);
    EXPECT_EQ("already_received", again.message);
    EXPECT_EQ(first.savedPath, again.savedPath);
    EXPECT_EQ(stored, names());

    // 40 frames instead of 32, so size and digest differ while the id is still "take-1".
    const std::string other = plainWav(1, 48000, 16, 1, 40);
    json otherMeta = metaFor(other);
    const TakeCommitResult clash = finalizeTakeLocally(otherMeta, stage(other), folder.string());
    EXPECT_FALSE(clash.ok);
    EXPECT_EQ("Take ID already belongs to different audio", clash.message);
    EXPECT_EQ(stored, names());

    // Files that are no sidecars are passed over, whatever they hold.
    const std::pair<const char*, const char*> strays[] = {
        { "a-array.json", "[1]" },
        { "b-number-id.json", R"({"takeId": 1})" },
        { "c-number-sha.json", R"({"takeId": "take-1", "sha256": 5})" },
        { "d-broken.json", "{" },
    };
    for (const auto& [name, text] : strays)
    {
        std::ofstream(folder / name) << text;
        // Each stray also gets a WAV of the same name, so it can't be passed over merely because
        // its audio is missing.
        fs::path wav = folder / name;
        std::ofstream(wav.replace_extension(".wav")) << "x";
    }
    fs::create_directory(folder / "e-folder.json");
    // The search has to get past all strays, a folder named like a sidecar among them, and still
    // find the real one.
    EXPECT_EQ("already_received", finalizeTakeLocally(metaFor(audio), stage(audio), folder.string()).message);

    // A sidecar whose WAV file was deleted no longer counts.
    fs::remove(first.savedPath);
    // The clash from above with the same id and audio, now accepted: the first sidecar is still in
    // the folder, but without its WAV it no longer claims the id.
    const TakeCommitResult anew = finalizeTakeLocally(otherMeta, stage(other), folder.string());
    EXPECT_TRUE(anew.ok);
    EXPECT_EQ("received", anew.message);
    EXPECT_NE(first.savedPath, anew.savedPath);
}
