// The Linux stand-in for the system appearance: settings file, environment words,
// and the snapshot the theme reads.

#include "editor/theme/Appearance.h"
#include "AppearanceFlags.h"
#include "DesktopAppearance.h"
#include "ScopedEnv.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>

using qvplatform::DesktopAppearance;
using qvtest::flags;

namespace
{
/** A private config folder for the test, removed afterwards, with the environment restored. */
struct ConfigHome
{
    // Declared first because the initializer of config below takes its path from it, and members
    // are built in declaration order.
    juce::TemporaryFile folder;
    qvtest::ScopedEnv config { "XDG_CONFIG_HOME", folder.getFile().getFullPathName().toRawUTF8() };
    // Starts the test with the variable unset, so words from the tester's own session can't change
    // the results.
    qvtest::ScopedEnv words { "QUORVIN_APPEARANCE", nullptr };

    // TemporaryFile only picks an unused name and creates nothing, so the directory is made here.
    ConfigHome() { folder.getFile().createDirectory(); }
    ~ConfigHome() { folder.getFile().deleteRecursively(); }

    // A failed ASSERT returns from this helper alone: the calling test records the failure but
    // carries on.
    void write(const juce::String& text)
    {
        const auto file = folder.getFile().getChildFile("quorvin/appearance.conf");
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE(file.replaceWithText(text));
    }
};
} // namespace

TEST(DesktopAppearance, SettingsFileLines)
{
    struct Case
    {
        const char* text;
        const char* expected;
    };
    // Expected letters stand in the order D, T, C, M. In the last case both lines set the same key
    // and the later one wins, so dark ends up off.
    const Case cases[] = {
        { "", "----" },
        { "dark = true\n", "D---" },
        { "dark=yes\nincreaseContrast = on\nreduceMotion = 1\nreduceTransparency = true", "DTCM" },
        { "  Dark = TRUE  # a comment\n", "D---" },
        { "# dark = true\n", "----" },
        { "dark = maybe\nreduceMotion = off\n", "----" },
        { "dark true\nunknown = true\n", "----" },
        { "reduce-motion = true\nincrease-contrast = 1\r\n", "--CM" },
        { "dark = true\ndark = false\n", "----" },
    };
    for (const auto& c : cases)
    {
        DesktopAppearance a;
        qvplatform::applyAppearanceFileText(c.text, a);
        EXPECT_EQ(flags(a), c.expected) << c.text;
    }
}

TEST(DesktopAppearance, EnvironmentWords)
{
    struct Case
    {
        // The words are applied on top of this state, so a case can show which settings they leave
        // alone: "light" on all four gives "-TCM", clearing dark only.
        DesktopAppearance start;
        const char* words;
        const char* expected;
    };
    const DesktopAppearance none;
    DesktopAppearance all;
    all.dark = all.reduceTransparency = all.increaseContrast = all.reduceMotion = true;
    const Case cases[] = {
        { none, "", "----" },
        { none, "dark", "D---" },
        { none, "dark,increase-contrast reduce-motion", "D-CM" },
        { none, " DARK , Reduce-Transparency ", "DT--" },
        { all, "light", "-TCM" },
        { all, "no-increase-contrast,no-reduce-motion", "DT--" },
        { none, "purple,,dark-ish", "----" },
    };
    for (const auto& c : cases)
    {
        // A copy, since the words are applied in place and the case is const.
        auto a = c.start;
        qvplatform::applyAppearanceWords(c.words, a);
        EXPECT_EQ(flags(a), c.expected) << c.words;
    }
}

TEST(DesktopAppearance, SnapshotReadsTheFileAgainWhenItChangesAndTheEnvironmentWins)
{
    ConfigHome home;
    EXPECT_EQ(flags(qvplatform::readDesktopAppearance()), "----");  // default: light

    home.write("dark = true\n");
    EXPECT_EQ(flags(qvplatform::readDesktopAppearance()), "D---");
    const auto snapshot = getSystemAppearanceSnapshot();
    EXPECT_TRUE(snapshot.dark);
    EXPECT_FALSE(snapshot.increaseContrast);

    // The write replaces the whole file, so dark has to be repeated to stay on.
    home.write("dark = true\nincreaseContrast = true\nreduceMotion = true\n");
    EXPECT_EQ(flags(qvplatform::readDesktopAppearance()), "D-CM");

    ::setenv("QUORVIN_APPEARANCE", "light,no-reduce-motion,reduce-transparency", 1);
    // The file alone gives "D-CM". The words then clear D and M and add T, while C, which they
    // don't mention, stays from the file: "-TC-".
    EXPECT_EQ(flags(qvplatform::readDesktopAppearance()), "-TC-");
    const auto fromBoth = getSystemAppearanceSnapshot();
    EXPECT_FALSE(fromBoth.dark);
    EXPECT_TRUE(fromBoth.reduceTransparency);
    EXPECT_TRUE(fromBoth.increaseContrast);
    EXPECT_FALSE(fromBoth.reduceMotion);
    ::unsetenv("QUORVIN_APPEARANCE");

    // With the words unset and the file gone, nothing of the last read "D-CM" may linger.
    home.folder.getFile().getChildFile("quorvin/appearance.conf").deleteFile();
    EXPECT_EQ(flags(qvplatform::readDesktopAppearance()), "----");
    // The path is still reported although the file no longer exists.
    EXPECT_EQ(qvplatform::desktopAppearanceFilePath(),
              home.folder.getFile().getChildFile("quorvin/appearance.conf").getFullPathName().toStdString());
}
