#include "LibWin32/Exif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quillbeacon {
namespace {

struct Tag {
  std::uint16_t tag, type;
  std::uint32_t count, value;  // a SHORT value sits in the value field's first two bytes
};

void Put(std::string& out, std::uint32_t value, int bytes, bool big_endian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
    out += static_cast<char>(value >> shift & 0xFF);
  }
}

// An EXIF block with IFD0 holding these entries.
std::string Block(const std::vector<Tag>& tags, bool big_endian = true, bool prefix = true,
                  std::uint32_t ifd_offset = 8) {
  std::string out = prefix ? std::string("Exif\0\0", 6) : std::string();
  out += big_endian ? "MM" : "II";
  Put(out, 42, 2, big_endian);
  Put(out, ifd_offset, 4, big_endian);
  Put(out, static_cast<std::uint32_t>(tags.size()), 2, big_endian);
  for (const Tag& t : tags) {
    Put(out, t.tag, 2, big_endian);
    Put(out, t.type, 2, big_endian);
    Put(out, t.count, 4, big_endian);
    if (t.type == 3) {
      Put(out, t.value, 2, big_endian);
      Put(out, 0, 2, big_endian);
    } else {
      Put(out, t.value, 4, big_endian);
    }
  }
  Put(out, 0, 4, big_endian);  // no IFD1
  return out;
}

constexpr Tag kSoftware{0x0131, 2, 4, 0};
constexpr Tag kOrientation6{0x0112, 3, 1, 6};

TEST(ExifTest, ReadsTheOrientationAsGdiplusDoes) {
  struct Case {
    const char* name;
    std::string block;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"big-endian", Block({kSoftware, kOrientation6}), 6},
      {"little-endian without prefix", Block({kOrientation6}, false, false), 6},
      {"LONG", Block({{0x0112, 4, 1, 6}}), 1},
      {"two SHORTs", Block({{0x0112, 3, 2, 6}}), 1},
      {"value outside the table", Block({{0x0112, 3, 1, 9}}), 9},
      {"no orientation tag", Block({kSoftware}), std::nullopt},
      {"not TIFF", std::string("Exif\0\0XX\0*\0\0\0\x08\0\0", 16), std::nullopt},
      {"wrong magic", std::string("MM\0\x2B\0\0\0\x08\0\0", 10), std::nullopt},
      {"IFD past the end", Block({kOrientation6}, true, true, 0xFFFFFFF0), std::nullopt},
      {"IFD at the very end", Block({kOrientation6}, true, true, 26), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadExifOrientation(c.block), c.expected) << c.name;
}

TEST(ExifTest, NeverReadsPastTheBlock) {
  // Each shorter view of a good block sits in front of the rest of it, so a read past the view's
  // end would find the tag there.
  for (const bool big_endian : {true, false}) {
    const std::string whole = Block({kSoftware, kOrientation6}, big_endian);
    const std::size_t entry_end = whole.size() - 4;  // the IFD1 link follows the entries
    for (std::size_t size = 0; size < entry_end; ++size)
      EXPECT_EQ(ReadExifOrientation(std::string_view(whole).substr(0, size)), std::nullopt)
          << "size " << size << (big_endian ? " big-endian" : " little-endian");
    EXPECT_EQ(ReadExifOrientation(std::string_view(whole).substr(0, entry_end)), 6);
  }
}

TEST(ExifTest, CountBeyondTheBlockStopsAtItsEnd) {
  std::string block = Block({kSoftware});
  block[15] = '\xFF';  // 65535 entries declared, one present
  EXPECT_EQ(ReadExifOrientation(block), std::nullopt);
  std::string reset = block;
  EXPECT_FALSE(ResetExifOrientation(reset));
  EXPECT_EQ(reset, block);
}

TEST(ExifTest, ResetMakesAnyFormOneShortOfValueOne) {
  for (const bool big_endian : {true, false}) {
    for (const Tag& tag :
         {kOrientation6, Tag{0x0112, 4, 1, 6}, Tag{0x0112, 3, 2, 6}, Tag{0x0112, 3, 7, 0x40}}) {
      std::string block = Block({kSoftware, tag}, big_endian);
      const std::size_t size = block.size();
      ASSERT_TRUE(ResetExifOrientation(block));
      EXPECT_EQ(block.size(), size);
      EXPECT_EQ(block, Block({kSoftware, Tag{0x0112, 3, 1, 1}}, big_endian))
          << "type " << tag.type << " count " << tag.count;
    }
  }
}

TEST(ExifTest, ResetWithoutATagChangesNothing) {
  for (std::string block : {Block({kSoftware}), std::string("Exif\0\0MM\0*", 10), std::string()}) {
    const std::string before = block;
    EXPECT_FALSE(ResetExifOrientation(block));
    EXPECT_EQ(block, before);
  }
}

}  // namespace
}  // namespace Quillbeacon
