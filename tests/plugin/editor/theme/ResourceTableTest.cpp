// The generated resource table: lookups by name and the embedded logo itself.

#include "QuorvinAssets.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

TEST(ResourceTable, NamedLookupReturnsTheLogoOnlyForItsName)
{
    int size = -1;
    const char* png = QuorvinAssets::getNamedResource("quorvin_logo_png", size);
    ASSERT_EQ(png, QuorvinAssets::quorvin_logo_png);
    EXPECT_EQ(size, QuorvinAssets::quorvin_logo_pngSize);

    // Names that are not the resource's, including one with the same hash
    // ("...ng" -> "...oH" keeps h = 31 h + c), give null and size 0.
    const char* others[] = { "quorvin_logo.png", "", "quorvin_logo_pn", "quorvin_logo_poH", nullptr };
    for (const char* other : others)
    {
        size = -1;
        EXPECT_EQ(QuorvinAssets::getNamedResource(other, size), nullptr) << (other != nullptr ? other : "(null)");
        EXPECT_EQ(size, 0);
    }
}

TEST(ResourceTable, OriginalFilenames)
{
    EXPECT_EQ(QuorvinAssets::namedResourceListSize, 1);
    EXPECT_STREQ(QuorvinAssets::namedResourceList[0], "quorvin_logo_png");
    EXPECT_STREQ(QuorvinAssets::getNamedResourceOriginalFilename("quorvin_logo_png"), "quorvin_logo.png");
    EXPECT_EQ(QuorvinAssets::getNamedResourceOriginalFilename("quorvin_logo.png"), nullptr);
    EXPECT_EQ(QuorvinAssets::getNamedResourceOriginalFilename(""), nullptr);
    EXPECT_EQ(QuorvinAssets::getNamedResourceOriginalFilename(nullptr), nullptr);
}

TEST(ResourceTable, LogoIsA512SquarePngWithAlpha)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(QuorvinAssets::quorvin_logo_png);
    ASSERT_GT(QuorvinAssets::quorvin_logo_pngSize, 33);
    EXPECT_EQ(std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8), 0);
    const auto image = juce::ImageFileFormat::loadFrom(QuorvinAssets::quorvin_logo_png, static_cast<size_t>(QuorvinAssets::quorvin_logo_pngSize));
    ASSERT_TRUE(image.isValid());
    EXPECT_EQ(image.getWidth(), 512);
    EXPECT_EQ(image.getHeight(), 512);
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(bytes[24], 8);  // bit depth
    EXPECT_EQ(bytes[25], 6);  // RGBA
}
