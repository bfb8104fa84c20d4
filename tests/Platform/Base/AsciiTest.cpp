#include "Platform/Base/Ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace Quillbeacon::Platform {
namespace {

static_assert(AsciiToLower('Q') == 'q' && AsciiToLower(L'Q') == L'q');
static_assert(AsciiEqualNoCase(L"HKCU", L"hkcu"));

TEST(AsciiFolding, FoldsOnlyAsciiLetters) {
  // Each character of `in` folds to the one at the same place in `out`: the letters and their
  // neighbours in the code table, a digit, NUL and capitals outside ASCII (which stay).
  const std::wstring in(L"AZaz@[`{0\0\u00c9\u0130\uff21", 13);
  const std::wstring out(L"azaz@[`{0\0\u00c9\u0130\uff21", 13);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(AsciiToLower(in[i]), out[i]) << i;
    if (in[i] < 0x80) {
      EXPECT_EQ(AsciiToLower(static_cast<char>(in[i])), static_cast<char>(out[i])) << i;
    }
  }
  // Bytes of UTF-8 sequences are negative as char and must pass through.
  EXPECT_EQ(AsciiToLower('\xc3'), '\xc3');
  EXPECT_EQ(AsciiLowered("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
}

TEST(AsciiFolding, LowersCopiesAndComparesWithoutCase) {
  EXPECT_EQ(AsciiLowered(L"IMG_0001.JPG"), L"img_0001.jpg");
  EXPECT_EQ(AsciiLowered(L"\u00c9t\u00c9"), L"\u00c9t\u00c9");
  EXPECT_EQ(AsciiLowered(std::string("Content-Type")), "content-type");
  EXPECT_EQ(AsciiLowered(L""), L"");

  const struct {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  } cases[] = {
      {L"WinINet.DLL", L"wininet.dll", true},
      {L"open", L"OPEN", true},
      {L"", L"", true},
      {L"open", L"opens", false},  // a prefix is not equal
      {L"opens", L"open", false},
      {L"\u00c9t\u00e9", L"\u00e9t\u00e9", false},  // ASCII folding only
      {L"a[", L"A{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiEqualNoCase(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
  EXPECT_TRUE(AsciiEqualNoCase("HKEY_CURRENT_USER", "hkey_current_user"));
  EXPECT_FALSE(AsciiEqualNoCase("HKCU", "HKLM"));
}

}  // namespace
}  // namespace Quillbeacon::Platform
