// Run by the black-box driver inside its sandbox, after it uploaded takes through the
// real engine: the library lists the engine's recordings folder newest first with the
// fields of each stored sidecar. QV_STORED_TAKES names a JSON file holding the folder
// and the uploaded metadata, newest first.

#include "takes/TakeLibrary.h"
#include "takes/TakeSidecar.h"
#include "MessagePump.h"
#include "NoDisplay.h"
#include "TestRun.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
// Gives a void value when the variable is unset or the file does not parse, so the caller's one
// isObject check covers both.
juce::var expected()
{
    const char* path = std::getenv("QV_STORED_TAKES");
    if (path == nullptr)
        return {};
    return juce::JSON::parse(juce::File(path));
}
} // namespace

TEST(StoredTakes, ListedNewestFirstWithTheirSidecarFields)
{
    const auto plan = expected();
    ASSERT_TRUE(plan.isObject()) << "QV_STORED_TAKES must name the driver's JSON file";
    const juce::File folder(plan["folder"].toString());
    const auto* takes = plan["takes"].getArray();
    // The array pointer refers to data inside the plan, which therefore has to stay alive for the
    // whole test.
    ASSERT_NE(takes, nullptr);

    TakeLibrary library(folder, [] { return juce::Time::getMillisecondCounter(); });
    // The library fills its list while messages are pumped, so the test waits up to 15 seconds for
    // the expected number of takes.
    ASSERT_TRUE(qvtest::pumpUntil([&] { return library.getTakes().size() == static_cast<size_t>(takes->size()); }, 15000));
    // One copy for the whole loop, so all checks look at the same state of the list.
    const auto listed = library.getTakes();
    // Takes are paired by index, not looked up by id, so a wrong order fails as well.
    for (size_t i = 0; i < listed.size(); ++i)
    {
        const auto& meta = takes->getReference(static_cast<int>(i));
        const auto& take = listed[i];
        SCOPED_TRACE(meta["takeId"].toString().toStdString());
        EXPECT_EQ(take.takeId, meta["takeId"].toString());
        EXPECT_EQ(take.title, meta["title"].toString());
        EXPECT_EQ(take.sampleRate, static_cast<int>(meta["sampleRate"]));
        EXPECT_EQ(take.bitDepth, static_cast<int>(meta["bitDepth"]));
        EXPECT_EQ(take.channels, static_cast<int>(meta["channels"]));
        EXPECT_EQ(take.durationMs, static_cast<juce::int64>(meta["durationMs"]));
        EXPECT_EQ(take.sizeBytes, static_cast<juce::int64>(meta["sizeBytes"]));
        EXPECT_EQ(take.sha256, meta["sha256"].toString());
        EXPECT_EQ(take.createdAtMs, static_cast<juce::int64>(meta["createdAtMs"]));
        EXPECT_EQ(take.audioFile.getFullPathName(), meta["savedPath"].toString());
        EXPECT_EQ(take.sidecarFile, take.audioFile.withFileExtension("json"));
        // The size recorded in the sidecar must also match the WAV file on disk.
        EXPECT_EQ(take.sizeBytes, take.audioFile.getSize());
        EXPECT_EQ(take.anchors.size(), static_cast<size_t>(static_cast<int>(meta["anchorCount"])));
        EXPECT_FALSE(take.audioMissing);
    }
    EXPECT_TRUE(library.hasScannedOnce());
}

int main(int argc, char** argv)
{
    // Comes before JUCE's GUI initialiser, so that JUCE starts up already detached.
    qvtest::detachFromDisplays();
    testing::InitGoogleTest(&argc, argv);
    // Lives until main returns, keeping the message system available to the pumping in the test.
    juce::ScopedJuceInitialiser_GUI juce;
    return qvtest::runTests();
}
