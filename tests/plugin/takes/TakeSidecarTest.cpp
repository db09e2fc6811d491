// The sidecar reader: the fields a take's JSON sidecar gives, the loose conversions,
// the file-name fall-back, timeline anchors and creation times, and hostile sidecars
// that must be listed or read without anchors, never crash.

#include "takes/TakeSidecar.h"
#include "FileStatus.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// The folder does not exist, so nothing on disk can affect a test that goes through parse. The
// stem begins with something that looks like a date, yet the hostile cases below expect a creation
// time of 0, so the name must not be read as one.
const juce::File sidecarPath("/nonexistent/quorvin/2026-01-02_10-00-00_Verse_48000Hz_16bit_1ch_x.json");
const juce::File wavPath = sidecarPath.withFileExtension("wav");
// The file name without folder or extension is what both the id and the title become when a
// sidecar cannot be used.
const juce::String fallbackName = wavPath.getFileNameWithoutExtension();

// Hands the text straight to the reader, so odd contents can be tried without writing files. The
// two paths supply the fall-back name and the check for the audio file.
Take parse(const juce::String& text)
{
    return TakeSidecar::fromText(text, sidecarPath, wavPath);
}

/** A "musicTiming" object holding the given anchors text. */
juce::String timing(const juce::String& anchors, const juce::String& extra = "\"partStartSample\": 0")
{
    // Returns a key with its value and no outer braces, to be spliced into an object. A caller
    // that passes its own extra replaces the default part start, and extra must not be empty or
    // two commas would meet and the JSON would be invalid.
    return "\"musicTiming\": {\"alignment\": \"measured\", " + extra + ", \"anchors\": " + anchors + "}";
}

/** A sidecar of a 48 kHz stereo 16-bit take of 48000 frames with extra keys. */
juce::String stereoSidecar(const juce::String& more)
{
    // The size is worked out to hold exactly 48000 frames: 44 bytes before the samples, then 4
    // bytes a frame (2 channels of 2 bytes), 192044 in all. The anchor tests rely on this for
    // their last valid frame, 47999. The text in more must hold at least one key, since a comma
    // comes before it.
    return "{\"takeId\": \"t\", \"sampleRate\": 48000, \"bitDepth\": 16, \"channels\": 2, \"sizeBytes\": "
           + juce::String(44 + 48000 * 4) + ", " + more + "}";
}
} // namespace

TEST(TakeSidecar, ReadsEveryFieldOfAnUpload)
{
    const auto take = parse(R"({
        "bitDepth": 24, "channels": 2, "codec": "pcm_s24le", "createdAt": "2026-03-04T05:06:07.089Z",
        "durationMs": 61234, "sampleRate": 44100, "sha256": "ab12", "sizeBytes": 1234567,
        "takeId": "take-1", "title": "Verse 2!"
    })");
    EXPECT_EQ(take.takeId, "take-1");
    EXPECT_EQ(take.title, "Verse 2!");
    EXPECT_EQ(take.sampleRate, 44100);
    EXPECT_EQ(take.bitDepth, 24);
    EXPECT_EQ(take.channels, 2);
    EXPECT_EQ(take.durationMs, 61234);
    EXPECT_EQ(take.sizeBytes, 1234567);
    EXPECT_EQ(take.sha256, "ab12");
    // juce::Time counts months from 0, so 2 is March, and the last argument asks for UTC instead
    // of local time, to match the Z in the text.
    EXPECT_EQ(take.createdAtMs, juce::Time(2026, 2, 4, 5, 6, 7, 89, false).toMilliseconds());
    // Optional keys the text leaves out give empty values; they do not make the reader fall back
    // to the file name.
    EXPECT_TRUE(take.transferMethod.isEmpty());
    EXPECT_TRUE(take.singerName.isEmpty());
    EXPECT_TRUE(take.anchors.empty());
    EXPECT_EQ(take.audioFile, wavPath);
    EXPECT_EQ(take.sidecarFile, sidecarPath);
    // A missing WAV is reported apart from a failed load: the sidecar was read in full here, only
    // the audio path has no file.
    EXPECT_TRUE(take.audioMissing);
    EXPECT_FALSE(take.loadFailed);
}

TEST(TakeSidecar, RemoteSessionTakeKeepsItsSingerAndMethod)
{
    // The literal holds a non-ASCII letter, so it has to be decoded as UTF-8 explicitly; the plain
    // juce::String constructor expects ASCII.
    const auto take = parse(juce::String::fromUTF8(R"({"remoteSessionId": "0123456789abcdef0123456789abcdef",
        "singerName": "Ana Lúcia", "takeId": "r1", "title": "Chorus", "transferMethod": "remote_p2p"})"));
    EXPECT_EQ(take.transferMethod, "remote_p2p");
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the c of "cia" would join \xba and form one value too large for a char.
    EXPECT_EQ(take.singerName, juce::String::fromUTF8("Ana L\xc3\xba" "cia"));
    EXPECT_EQ(take.takeId, "r1");
}

TEST(TakeSidecar, LooseConversionsOfWrongTypes)
{
    // Every value here has a type or form the field does not expect. The sidecar must still be
    // read, with each field converted on its own, so that one odd value does not lose the others.
    const auto take = parse(R"({"takeId": 42, "title": 1.5, "sampleRate": "48000Hz", "bitDepth": 16.9,
                               "channels": true, "durationMs": "  -12 ms", "sizeBytes": 1e300, "sha256": [1],
                               "transferMethod": {"a": 1}, "singerName": null})");
    EXPECT_EQ(take.takeId, "42");
    EXPECT_EQ(take.title, "1.5");
    // The leading digits of a text count and the rest is dropped, so "48000Hz" gives 48000.
    EXPECT_EQ(take.sampleRate, 48000);
    // Fractions are cut off, not rounded: 16.9 gives 16.
    EXPECT_EQ(take.bitDepth, 16);
    EXPECT_EQ(take.channels, 1);
    // Leading blanks are skipped and the sign is kept, so a negative duration comes through as it
    // stands and code using the field has to expect one.
    EXPECT_EQ(take.durationMs, -12);
    // 1e300 does not fit in 64 bits, and casting such a double directly is undefined in C++, so
    // the expected result is the largest int64_t.
    EXPECT_EQ(take.sizeBytes, std::numeric_limits<int64_t>::max());
    // Arrays, objects and null have no text form here and give an empty string, unlike numbers,
    // which become their digits.
    EXPECT_TRUE(take.sha256.isEmpty());
    EXPECT_TRUE(take.transferMethod.isEmpty());
    EXPECT_TRUE(take.singerName.isEmpty());
}

TEST(TakeSidecar, HostileSidecarsAreListedFromTheirNameOrReadWithoutAnchors)
{
    // A parser that called itself once per bracket could use up the stack on 100000 levels, which
    // would end the process instead of failing a check.
    juce::String deep;
    for (int i = 0; i < 100000; ++i)
        deep << "[";
    // The counterpart to the deep text: 200 arrays inside the object must still be accepted, so a
    // nesting limit cannot be set below that.
    const juce::String within = "{\"takeId\": \"t\", \"a\": " + juce::String::repeatedString("[", 200)
                                + juce::String::repeatedString("]", 200) + "}";
    juce::String manyAnchors;
    // Each of the 300 anchors is valid by itself: frames 0 to 299 lie inside the take and the rate
    // is in range. Only a limit on their number can bring the result down to 128.
    for (int i = 0; i < 300; ++i)
        manyAnchors << (i ? "," : "") << "[" << i << ", 48000, 48000, 0, 0, true, " << i << "]";

    struct Case
    {
        const char* what;
        juce::String text;
        bool fallback;      // listed under the file name with zero numbers
        size_t anchors;
    };
    // Some rows guard arithmetic. A depth of 7 bits is 0 whole bytes, which must not become a
    // divisor. In "huge sizes" a frame takes 268435455 times 2147483647 bytes, about 2^59, so the
    // largest size still holds 16 frames and the anchor at 0 stays. In "huge frame and part start"
    // the difference of the two numbers does not fit in 64 bits, so the anchor is dropped. The
    // number 1e999 is beyond a double's range.
    const Case cases[] = {
        { "empty", "", true, 0 },
        { "not JSON", "this is not json {", true, 0 },
        { "an array", "[{\"takeId\": \"x\"}]", true, 0 },
        { "a number", "42", true, 0 },
        { "a string", "\"take\"", true, 0 },
        { "deep nesting", deep, true, 0 },
        { "deep nesting inside an object", "{\"takeId\": \"x\", \"a\": " + deep + "}", true, 0 },
        { "nesting within the limit", within, false, 0 },
        { "truncated object", "{\"takeId\": \"x\", \"title\": ", true, 0 },
        { "empty object", "{}", true, 0 },
        { "no bitDepth", "{\"takeId\": \"t\", \"channels\": 2, \"sizeBytes\": 100000, "
                         + timing("[[0, 0, 48000, 0, 0, true, 0]]") + "}", false, 0 },
        { "no channels", "{\"takeId\": \"t\", \"bitDepth\": 16, \"sizeBytes\": 100000, "
                         + timing("[[0, 0, 48000, 0, 0, true, 0]]") + "}", false, 0 },
        { "bitDepth below a byte", "{\"takeId\": \"t\", \"bitDepth\": 7, \"channels\": 2, \"sizeBytes\": 100000, "
                                   + timing("[[0, 0, 48000, 0, 0, true, 0]]") + "}", false, 0 },
        { "negative sizes", "{\"takeId\": \"t\", \"bitDepth\": -16, \"channels\": 2, \"sizeBytes\": -5, "
                            + timing("[[0, 0, 48000, 0, 0, true, 0]]") + "}", false, 0 },
        { "huge sizes", "{\"takeId\": \"t\", \"bitDepth\": 2147483647, \"channels\": 2147483647, "
                        "\"sizeBytes\": 9223372036854775807, " + timing("[[0, 0, 48000, 0, 0, true, 0]]") + "}", false, 1 },
        { "huge frame and part start", stereoSidecar(timing("[[-9223372036854775807, 0, 48000, 0, 0, true, 0]]",
                                                            "\"partStartSample\": 9223372036854775807")), false, 0 },
        { "anchors not an array", stereoSidecar(timing("{\"0\": 1}")), false, 0 },
        { "anchor elements of wrong types", stereoSidecar(timing("[1, \"a\", {}, null, [1, 2, 3], [\"0\", \"48000\", "
                                                                 "\"48000\", 0, 0, \"yes\", \"7\"]]")), false, 1 },
        { "non-finite host position", stereoSidecar(timing("[[0, 1e999, 48000, 0, 0, true, 0]]")), false, 0 },
        { "too many anchors", stereoSidecar(timing("[" + manyAnchors + "]")), false, 128 },
        { "bad date", "{\"takeId\": \"t\", \"createdAt\": \"2026-13-45T99:99:99Zjunk\"}", false, 0 },
        { "date of wrong type", "{\"takeId\": \"t\", \"createdAt\": {\"y\": 2026}}", false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto take = parse(c.text);
        if (c.fallback)
        {
            // Id and title both take the file name, so a take whose sidecar is useless can still
            // be shown and told apart.
            EXPECT_EQ(take.takeId, fallbackName);
            EXPECT_EQ(take.title, fallbackName);
            EXPECT_EQ(take.sampleRate, 0);
            EXPECT_EQ(take.sizeBytes, 0);
            // The path names no file, so there is no modification time to report.
            EXPECT_EQ(take.sidecarModifiedMs, 0);
        }
        else
        {
            // The sidecars in these rows carry an id of their own, which must survive even when
            // their anchors or dates are refused.
            EXPECT_NE(take.takeId, fallbackName);
        }
        EXPECT_EQ(take.anchors.size(), c.anchors);
        // This holds for every row: none has a usable date, and the date-like start of the file
        // name must not stand in for one.
        EXPECT_EQ(take.createdAtMs, 0);
    }
}

TEST(TakeSidecar, AnchorsFromMeasuredMusicTiming)
{
    // A stereo 16-bit take of 48000 frames whose part starts at host frame 1000.
    const auto take = parse(stereoSidecar(timing(R"([
        [1000, 240000, 48000, 9, 9, true, 77],
        [1000, 240000, 7999, 0, 0, true, 0],
        [1000, 240000, 192001, 0, 0, true, 0],
        [999, 240000, 48000, 0, 0, true, 0],
        [49000, 240000, 48000, 0, 0, true, 0],
        [48999, 441000, 44100, 0, 0, false, -3],
        [2000, 0, 8000, 0, 0, 0, 0]
    ])", "\"partStartSample\": 1000")));
    // Four of the seven are dropped. Rates 7999 and 192001 are out of range, while 8000 in the
    // last row is accepted. Host frame 999 would be take frame -1, and 49000 would be 48000, one
    // past the end. The survivors keep their order.
    ASSERT_EQ(take.anchors.size(), 3u);
    // The take frame is the first element less the part start, 1000 - 1000 = 0; for the next
    // anchor it is 48999 - 1000 = 47999, the last frame of the take.
    EXPECT_EQ(take.anchors[0].takeFrame, 0);
    // The second element divided by the anchor's own rate gives seconds: 240000 / 48000 = 5, and
    // below 441000 / 44100 = 10. Each anchor may have a different rate.
    EXPECT_DOUBLE_EQ(take.anchors[0].hostSeconds, 5.0);
    EXPECT_DOUBLE_EQ(take.anchors[0].sampleRate, 48000.0);
    EXPECT_EQ(take.anchors[0].extra, 77);
    EXPECT_TRUE(take.anchors[0].usable);
    EXPECT_EQ(take.anchors[1].takeFrame, 47999);
    EXPECT_DOUBLE_EQ(take.anchors[1].hostSeconds, 10.0);
    EXPECT_EQ(take.anchors[1].extra, -3);
    // An anchor marked false is kept and flagged, not removed, so code that reads the list has to
    // look at the flag.
    EXPECT_FALSE(take.anchors[1].usable);
    EXPECT_EQ(take.anchors[2].takeFrame, 1000);
    EXPECT_DOUBLE_EQ(take.anchors[2].hostSeconds, 0.0);
    // The last row gives the number 0 in place of a boolean, and it counts as false.
    EXPECT_FALSE(take.anchors[2].usable);

    const juce::String one = "[[0, 0, 48000, 0, 0, true, 0]]";
    // The value of "alignment" has to match exactly, capitals included.
    EXPECT_TRUE(parse(stereoSidecar("\"musicTiming\": {\"alignment\": \"Measured\", \"anchors\": " + one + "}")).anchors.empty());
    EXPECT_TRUE(parse(stereoSidecar("\"musicTiming\": {\"anchors\": " + one + "}")).anchors.empty());
    // An array where the object belongs gives no anchors and no failure.
    EXPECT_TRUE(parse(stereoSidecar("\"musicTiming\": [1]")).anchors.empty());
    EXPECT_TRUE(parse(stereoSidecar(timing("[]"))).anchors.empty());
    // Without "sizeBytes" (or with 44 bytes or less) there are no frames to anchor.
    EXPECT_TRUE(parse("{\"bitDepth\": 16, \"channels\": 2, " + timing(one) + "}").anchors.empty());
    EXPECT_TRUE(parse("{\"bitDepth\": 16, \"channels\": 2, \"sizeBytes\": 44, " + timing(one) + "}").anchors.empty());
    // 48 bytes are the 44 before the samples plus one 4-byte frame, the smallest size at which
    // frame 0 exists.
    EXPECT_EQ(parse("{\"bitDepth\": 16, \"channels\": 2, \"sizeBytes\": 48, " + timing(one) + "}").anchors.size(), 1u);
}

TEST(TakeSidecar, CreatedAtAsIso8601)
{
    struct Case
    {
        const char* text;
        // The value 0 also stands for a refused text, so 1970-01-01 at midnight cannot be told
        // from no date. Negative values are valid times before 1970, not errors.
        int64_t ms;
    };
    // An offset is taken away to reach UTC: 02:00 at +01:00 is 01:00, or 3600000 ms, and 00:00 at
    // -00:30 is 00:30. A text without a zone counts as UTC, so results do not depend on the
    // machine. The refused rows fix how strict the form is: seconds are required, a two-digit
    // fraction, a one-digit offset, a blank in place of the T and text after the end are all
    // turned down.
    const Case cases[] = {
        { "1970-01-01T00:00:01Z", 1000 },
        { "1970-01-01T02:00:00+01:00", 0 + 3600000 },
        { "1970-01-01T02:00:00+0100", 3600000 },
        { "1970-01-01T00:00:00-00:30", 1800000 },
        { "19700101T000001Z", 1000 },
        { "1970-01-01T00:00:01.250Z", 1250 },
        { "1970-01-01T00:00:01,250", 1250 },
        { "1970-01-02", 86400000 },
        { "2000-02-29T12:00:00Z", 951825600000 },
        { "2024-12-31T23:59:59.999Z", 1735689599999 },
        { "1969-12-31T23:59:59Z", -1000 },
        { "", 0 },
        { "not a date", 0 },
        { "1970-01-01T00:00Z", 0 },
        { "1970-01-01T00:00:01.25Z", 0 },
        { "1970-01-01T00:00:01Zjunk", 0 },
        { "1970-01-01T00:00:01+1", 0 },
        { "1970-01-01 00:00:01", 0 },
        { "197-01-01", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(TakeSidecar::parseCreatedAt(c.text), c.ms) << c.text;
}

TEST(TakeSidecar, FilesOnDiskAndTheSizeBound)
{
    // createTempFile only picks an unused name; the directory is made by the next line.
    const auto folder = juce::File::createTempFile("sidecars");
    ASSERT_TRUE(folder.createDirectory());
    const auto sidecar = folder.getChildFile("a.json");
    const auto wav = folder.getChildFile("a.wav");
    // Four bytes are no playable WAV, but the test only needs the file to exist for audioMissing
    // to be false.
    ASSERT_TRUE(wav.replaceWithText("RIFF"));

    ASSERT_TRUE(sidecar.replaceWithText("{\"takeId\": \"disk\", \"title\": \"On disk\"}"));
    auto take = TakeSidecar::read(sidecar, wav);
    EXPECT_EQ(take.takeId, "disk");
    EXPECT_FALSE(take.audioMissing);
    // The time is known only once the file is written, so the expected value is asked from the
    // file system.
    EXPECT_EQ(take.sidecarModifiedMs, qvplatform::fileStatus(sidecar.getFullPathName().toStdString()).modifiedMs);

    // A foreign file above the bound is not read: it is listed under its name.
    juce::String big = "{\"takeId\": \"big\", \"pad\": \"";
    // The padding alone is as long as the bound, so the keys and quotes around it push the file
    // over. The text is otherwise valid JSON with the id "big", so getting "a" back shows it was
    // not parsed.
    big << juce::String::repeatedString("x", static_cast<int>(TakeSidecar::maxBytes)) << "\"}";
    ASSERT_TRUE(sidecar.replaceWithText(big));
    take = TakeSidecar::read(sidecar, wav);
    EXPECT_EQ(take.takeId, "a");
    // Refusal is signalled by an empty string, which read then treats like an empty sidecar.
    EXPECT_TRUE(TakeSidecar::readBoundedText(sidecar).isEmpty());

    // So is a sidecar that is not UTF-8 (a broken multi-byte sequence at its end).
    const char broken[] = { '{', '"', 't', 'a', 'k', 'e', 'I', 'd', '"', ':', '"', '\xf4' };
    // The byte f4 opens a four-byte UTF-8 sequence that never continues. The JSON is cut short as
    // well, so read would fall back to the name in any case; the check on readBoundedText is the
    // one that proves the encoding is looked at. The array has no terminating zero, so sizeof is
    // exactly the bytes to write.
    ASSERT_TRUE(sidecar.replaceWithData(broken, sizeof(broken)));
    EXPECT_TRUE(TakeSidecar::readBoundedText(sidecar).isEmpty());
    EXPECT_EQ(TakeSidecar::read(sidecar, wav).takeId, "a");

    // An unreadable or missing sidecar reads the same way.
    take = TakeSidecar::read(folder.getChildFile("missing.json"), wav);
    EXPECT_EQ(take.takeId, "a");
    folder.deleteRecursively();
}
