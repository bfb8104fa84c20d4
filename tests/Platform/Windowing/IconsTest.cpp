#include "Platform/Windowing/Icons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace Quillbeacon::Platform {
namespace {

using ::testing::ElementsAre;

void Put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8 & 0xFF);
}

void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// One entry of an icon file as written by a drawing program: a BITMAPINFOHEADER, the colour rows
// bottom-up (BGR or BGRA), then the mask rows (a set bit is transparent).
struct Entry {
  int width = 2;
  int height = 2;
  int bits = 32;
  std::function<std::uint32_t(int x, int y)> colour;  // 0xAARRGGBB, y from the top
  std::function<bool(int x, int y)> transparent;
  std::string raw;  // when set, the entry's bytes as they are
};

Entry Image(
    int width, int height, int bits, std::function<std::uint32_t(int, int)> colour,
    std::function<bool(int, int)> transparent = [](int, int) { return false; }) {
  Entry entry;
  entry.width = width;
  entry.height = height;
  entry.bits = bits;
  entry.colour = std::move(colour);
  entry.transparent = std::move(transparent);
  return entry;
}

Entry Raw(std::string bytes) {
  Entry entry;
  entry.raw = std::move(bytes);
  return entry;
}

std::string Bitmap(const Entry& entry) {
  if (!entry.raw.empty())
    return entry.raw;
  std::string out;
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(entry.width));
  Put32(out, static_cast<std::uint32_t>(entry.height * 2));
  Put16(out, 1);
  Put16(out, static_cast<std::uint32_t>(entry.bits));
  for (int i = 0; i < 6; ++i)
    Put32(out, 0);
  for (int y = entry.height - 1; y >= 0; --y) {
    std::string row;
    for (int x = 0; x < entry.width; ++x) {
      const std::uint32_t argb = entry.colour(x, y);
      row += static_cast<char>(argb & 0xFF);
      row += static_cast<char>(argb >> 8 & 0xFF);
      row += static_cast<char>(argb >> 16 & 0xFF);
      if (entry.bits == 32)
        row += static_cast<char>(argb >> 24);
    }
    row.resize((row.size() + 3) / 4 * 4, '\0');
    out += row;
  }
  for (int y = entry.height - 1; y >= 0; --y) {
    std::string row((entry.width + 31) / 32 * 4, '\0');
    for (int x = 0; x < entry.width; ++x) {
      if (entry.transparent(x, y))
        row[x / 8] = static_cast<char>(row[x / 8] | 0x80 >> (x % 8));
    }
    out += row;
  }
  return out;
}

std::string IconFile(const std::vector<Entry>& entries) {
  std::string directory;
  Put16(directory, 0);
  Put16(directory, 1);
  Put16(directory, static_cast<std::uint32_t>(entries.size()));
  std::string images;
  const std::size_t first = 6 + 16 * entries.size();
  for (const Entry& entry : entries) {
    const std::string bitmap = Bitmap(entry);
    directory += static_cast<char>(entry.width & 0xFF);
    directory += static_cast<char>(entry.height & 0xFF);
    directory += std::string(2, '\0');
    Put16(directory, 1);
    Put16(directory, static_cast<std::uint32_t>(entry.bits));
    Put32(directory, static_cast<std::uint32_t>(bitmap.size()));
    Put32(directory, static_cast<std::uint32_t>(first + images.size()));
    images += bitmap;
  }
  return directory + images;
}

TEST(IconsTest, ThirtyTwoBitImagesKeepTheirAlphaAndRunFromTheTop) {
  const Entry entry = Image(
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
  const Entry no_alpha = Image(
      3, 1, 32, [](int, int) { return 0x00ABCDEFu; }, checker);
  const Entry rgb = Image(
      3, 1, 24, [](int, int) { return 0x00123456u; }, checker);
  const auto images = DecodeIconFile(IconFile({no_alpha, rgb}));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_THAT(images[0].pixels, ElementsAre(0xFFABCDEFu, 0u, 0xFFABCDEFu));
  EXPECT_THAT(images[1].pixels, ElementsAre(0xFF123456u, 0u, 0xFF123456u));
}

TEST(IconsTest, EntriesThatCannotBeDecodedAreLeftOut) {
  const auto opaque = [](int, int) { return 0xFF000000u; };
  const Entry good = Image(1, 1, 32, opaque);
  const Entry png = Raw(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  const Entry eight_bit = Image(1, 1, 8, opaque);
  std::string wide = Bitmap(Image(1, 1, 32, opaque));
  wide[4] = '\x01';  // 257 pixels wide
  wide[5] = '\x01';
  const Entry huge = Raw(wide);
  const Entry cut = Raw(Bitmap(Image(4, 4, 32, opaque)).substr(0, 60));  // part of the rows
  const auto images = DecodeIconFile(IconFile({png, eight_bit, huge, cut, good}));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_THAT(images[0].pixels, ElementsAre(0xFF000000u));

  // An entry that points past the end of the file is skipped as well.
  std::string file = IconFile({good, good});
  file[6 + 16 + 12] = '\x7F';
  EXPECT_EQ(DecodeIconFile(file).size(), 1u);
}

TEST(IconsTest, WhatIsNotAnIconFileHasNoImages) {
  const std::string icon = IconFile({Image(2, 2, 32, [](int, int) { return 0u; })});
  std::string cursor = icon;
  cursor[2] = '\x02';
  for (const std::string& bytes : {std::string(), icon.substr(0, 5), cursor, icon.substr(0, 20)})
    EXPECT_TRUE(DecodeIconFile(bytes).empty());
}

TEST(IconsTest, LoadIconReadsTheModuleAndDecodesOnFirstUse) {
  Testing::TempFolder folder;
  std::filesystem::create_directories(folder / "resources" / "14");
  Testing::WriteFile(folder / "resources" / "14" / "1001.ico",
                     IconFile({Image(2, 2, 32, [](int, int) { return 0xFF00FF00u; })}));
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
