/*
 * Tests that decode icon files built by the test helpers into images with width, height and
 * top-down pixels, and that load icons from a resource module folder. DecodeIconFile takes a whole
 * file as a string and returns one image for each entry it can decode, quietly leaving out the
 * rest. LoadIconW reads an icon file from the module and keeps its own bytes, so the handle stays
 * usable after the module is freed until DestroyIcon ends it.
 */
#include "Platform/Windowing/Icons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helpers/IconFile.h"
#include "Helpers/TempFolder.h"

namespace Quillbeacon::Platform {
namespace {

using ::testing::ElementsAre;

using Testing::Bitmap;
using Testing::BitmapEntry;
using Testing::IconEntry;
using Testing::IconFile;
using Testing::RawEntry;

TEST(IconsTest, ThirtyTwoBitImagesKeepTheirAlphaAndRunFromTheTop) {
  // Each pixel's low byte is 0x30 plus y * 2 + x, so the expected run 0x30 to 0x33 shows row 0
  // coming first, and the 0x80 alpha comes through unchanged.
  const IconEntry entry = BitmapEntry(
      2, 2, 32, [](int x, int y) { return 0x80102030u + static_cast<std::uint32_t>(y * 2 + x); },
      [](int, int) { return true; });  // alpha wins over the mask
  const auto images = DecodeIconFile(IconFile({entry}));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 2);
  EXPECT_EQ(images[0].height, 2);
  EXPECT_THAT(images[0].pixels, ElementsAre(0x80102030u, 0x80102031u, 0x80102032u, 0x80102033u));
}

TEST(IconsTest, WithoutAlphaTheMaskSaysWhatShows) {
  const auto checker = [](int x, int y) { return (x + y) % 2 == 1; };
  const IconEntry no_alpha = BitmapEntry(
      3, 1, 32, [](int, int) { return 0x00ABCDEFu; }, checker);
  const IconEntry rgb = BitmapEntry(
      3, 1, 24, [](int, int) { return 0x00123456u; }, checker);
  const auto images = DecodeIconFile(IconFile({no_alpha, rgb}));
  ASSERT_EQ(images.size(), 2u);
  // The checker is true only at x = 1 on this one-row image, so the middle pixel comes out 0 and
  // the other two get alpha 0xFF. This holds for both the 32-bit entry with zero alpha and the
  // 24-bit one.
  EXPECT_THAT(images[0].pixels, ElementsAre(0xFFABCDEFu, 0u, 0xFFABCDEFu));
  EXPECT_THAT(images[1].pixels, ElementsAre(0xFF123456u, 0u, 0xFF123456u));
}

TEST(IconsTest, EntriesThatCannotBeDecodedAreLeftOut) {
  const auto opaque = [](int, int) { return 0xFF000000u; };
  const IconEntry good = BitmapEntry(1, 1, 32, opaque);
  const IconEntry png = RawEntry(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const IconEntry eight_bit = BitmapEntry(1, 1, 8, opaque);
  std::string wide = Bitmap(BitmapEntry(1, 1, 32, opaque));
  // Bytes 4 and 5 are the two low bytes of the bitmap header's width, little-endian, so the width
  // becomes 1 + 256 = 257.
  wide[4] = '\x01';  // 257 pixels wide
  wide[5] = '\x01';
  const IconEntry huge = RawEntry(wide);
  const IconEntry cut =
      RawEntry(Bitmap(BitmapEntry(4, 4, 32, opaque)).substr(0, 60));  // part of the rows
  const auto images = DecodeIconFile(IconFile({png, eight_bit, huge, cut, good}));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_THAT(images[0].pixels, ElementsAre(0xFF000000u));

  // An entry that points past the end of the file is skipped as well.
  std::string file = IconFile({good, good});
  // Index 34 skips the 6-byte file header and one 16-byte directory entry, landing 12 bytes into
  // the second entry, where its image offset is stored.
  file[6 + 16 + 12] = '\x7F';
  EXPECT_EQ(DecodeIconFile(file).size(), 1u);
}

TEST(IconsTest, WhatIsNotAnIconFileHasNoImages) {
  const std::string icon = IconFile({BitmapEntry(2, 2, 32, [](int, int) { return 0u; })});
  std::string cursor = icon;
  cursor[2] = '\x02';
  // The cases are empty input, 5 bytes that end inside the 6-byte header, a header whose type
  // field is 2, and 20 bytes that end inside the first directory entry.
  for (const std::string& bytes : {std::string(), icon.substr(0, 5), cursor, icon.substr(0, 20)})
    EXPECT_TRUE(DecodeIconFile(bytes).empty());
}

TEST(IconsTest, LoadIconReadsTheModuleAndDecodesOnFirstUse) {
  Testing::TempFolder folder;
  std::filesystem::create_directories(folder / "resources" / "14");
  Testing::WriteFile(folder / "resources" / "14" / "1001.ico",
                     IconFile({BitmapEntry(2, 2, 32, [](int, int) { return 0xFF00FF00u; })}));
  HRESMODULE module = LoadResourceModule(folder / "resources");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(LoadIconW(module, 1017), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  const HICON icon = LoadIconW(module, 1001);
  ASSERT_NE(icon, nullptr);
  FreeResourceModule(module);  // the icon keeps its own bytes
  const auto images = GetIconImages(icon);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].pixels.size(), 4u);
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(DestroyIcon(icon));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(GetIconImages(icon).empty());
}

}  // namespace
}  // namespace Quillbeacon::Platform
