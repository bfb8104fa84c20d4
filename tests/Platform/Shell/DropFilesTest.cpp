// The file list of a drop (DragDrop.cpp): names read from the dropped bytes, and blocks refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Shell/DragDrop.h"

namespace Quillbeacon::Platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

// A DROPFILES record: the list's offset, the point (x, y), the non-client flag, the wide flag.
std::string Record(std::uint32_t offset, std::uint32_t wide) {
  // The five 32-bit fields go out in native byte order as a 20-byte header. The point is fixed at
  // (5, 6) and the non-client flag at 0, so only the list's offset and the wide flag change
  // between cases.
  const std::uint32_t fields[] = {offset, 5, 6, 0, wide};
  return std::string(reinterpret_cast<const char*>(fields), sizeof fields);
}

// Each UTF-16 unit becomes its low byte and then its high byte. For example, u"/a" becomes the
// four bytes '/', 0, 'a', 0, and a surrogate pair passes through as its two units.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// Whether the bytes make a drop handle, and the names it lists.
struct Listed {
  bool valid = false;
  std::vector<std::wstring> files;
};
// A null handle must come with ERROR_INVALID_DATA as the last error and gives an invalid, empty
// Listed. Otherwise the names are read with DragQueryFileW, and the handle is freed with
// GlobalFree.
Listed List(const std::string& bytes) {
  Listed listed;
  HDROP drop = DropFilesFromBytes(bytes);
  if (drop == nullptr) {
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    return listed;
  }
  listed.valid = true;
  // An index of 0xFFFFFFFF asks for the number of names rather than a name.
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    // The size query returns the name's length without its terminator, so one more unit is
    // reserved. The copy's result, the units written, trims the string back to the bare name.
    std::wstring name(DragQueryFileW(drop, i, nullptr, 0) + 1, L'\0');
    name.resize(DragQueryFileW(drop, i, name.data(), static_cast<UINT>(name.size())));
    listed.files.push_back(name);
  }
  GlobalFree(drop);
  return listed;
}

TEST(DropFilesFromBytesTest, WideNamesInOrder) {
  // Offset 20 starts the list right after the header. A two-byte zero ends each name, and one more
  // ends the list.
  const std::string bytes = Record(20, 1) + Utf16Le(u"/home/ann/Été 2024/plage.jpg") +
                            std::string(2, '\0') + Utf16Le(u"/home/ann/写真/猫.png") +
                            std::string(2, '\0') + std::string(2, '\0');
  const Listed listed = List(bytes);
  EXPECT_TRUE(listed.valid);
  EXPECT_THAT(listed.files, ElementsAre(L"/home/ann/Été 2024/plage.jpg", L"/home/ann/写真/猫.png"));
}

TEST(DropFilesFromBytesTest, NarrowNamesAreUtf8AndTheListMayStartLater) {
  // Offset 24 skips the four bytes of "pad.". In the narrow form, single zero bytes end the name
  // and the list, and "\xc3\xa9" must read as UTF-8 for é.
  const std::string bytes =
      Record(24, 0) + "pad." + "/tmp/caf\xc3\xa9.jpg" + std::string(1, '\0') + std::string(1, '\0');
  EXPECT_THAT(List(bytes).files, ElementsAre(L"/tmp/café.jpg"));
}

TEST(DropFilesFromBytesTest, MalformedBlocksAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  const std::string name = Utf16Le(u"/a.jpg");
  const std::string end(2, '\0');
  // The odd-byte case leaves one zero byte where the list's two-byte end belongs. An empty list,
  // just the final end, is the only block here that is accepted.
  const Case cases[] = {
      {"empty", "", false},
      {"shorter than the record", Record(20, 1).substr(0, 19), false},
      {"offset inside the record", Record(8, 1) + end + end, false},
      {"offset past the end", Record(64, 1) + end, false},
      {"no list at all", Record(20, 1), false},
      {"a name without its end", Record(20, 1) + name, false},
      {"a name without the list's end", Record(20, 1) + name + end, false},
      {"an odd byte where the end would be", Record(20, 1) + name + end + "\0"s, false},
      {"an empty list", Record(20, 1) + end, true},
  };
  for (const Case& c : cases) {
    const Listed listed = List(c.bytes);
    EXPECT_EQ(listed.valid, c.valid) << c.what;
    // Even the accepted empty list must give no names, so every case expects none.
    EXPECT_THAT(listed.files, IsEmpty()) << c.what;
  }
}

TEST(DropFilesFromBytesTest, ALoneSurrogateBecomesTheReplacementCharacter) {
  // "\x00\xD8" is the unit 0xD800, a high surrogate with no low one after it. The four zero bytes
  // end both the name and the list.
  const std::string bytes =
      Record(20, 1) + Utf16Le(u"/a") + "\x00\xD8"s + Utf16Le(u".jpg") + std::string(4, '\0');
  EXPECT_THAT(List(bytes).files, ElementsAre(L"/a\uFFFD.jpg"));
}

}  // namespace
}  // namespace Quillbeacon::Platform
