#include "LibCommon/Text.h"

#include <gtest/gtest.h>

#include "LibCommon/Unicode.h"

namespace Quillbeacon {
namespace {

TEST(UrlEncodeTest, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(UrlEncode(ToUtf8(L"a b/\u00e9")), "a%20b%2f%c3%a9");
  EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UrlEncode("0.73.886 "), "0.73.886%20");
  EXPECT_EQ(UrlEncode(std::string("\0+&=\xff", 5)), "%00%2b%26%3d%ff");
  EXPECT_EQ(UrlEncode(""), "");
}

TEST(EscapeJavaScriptStringTest, EscapesWhatWouldEndTheLiteral) {
  EXPECT_EQ(EscapeJavaScriptString(L"a\"b\\c"), L"a\\\"b\\\\c");
  EXPECT_EQ(EscapeJavaScriptString(L"a\"b\\c").size(), 7u);
  EXPECT_EQ(EscapeJavaScriptString(L"1\r\n2\u2028 3\u2029"), L"1\\r\\n2\\u2028 3\\u2029");
  EXPECT_EQ(EscapeJavaScriptString(L"caf\u00e9 </script>"), L"caf\u00e9 </script>");
}

TEST(StartsWithNoCaseTest, ComparesTheFirstCharactersWithoutCase) {
  const struct {
    const wchar_t* text;
    const wchar_t* prefix;
    std::size_t length;
    bool expected;
  } cases[] = {
      {L"HTTP://client/x", L"http://client", 13, true},
      {L"http://clientele", L"HTTP://CLIENT", 13, true},
      {L"http://other", L"http://client", 13, false},
      {L"http", L"http://client", 13, false},            // text too short
      {L"http://client/", L"http://client", 14, false},  // longer than the prefix
      {L"\u00c9t\u00e9", L"\u00e9t\u00e9", 3, false},    // ASCII folding only
      {L"", L"", 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartsWithNoCase(c.text, c.prefix, c.length), c.expected)
        << c.text << " " << c.length;
  }
}

TEST(ToLowerTest, FoldsAsciiLetters) {
  EXPECT_EQ(ToLower(L"IMG_0001.JPG"), L"img_0001.jpg");
  EXPECT_EQ(ToLower(L"\u00c9"), L"\u00c9");
}

TEST(TicksToMillisecondsTest, UsesTheCounterFrequency) {
  EXPECT_DOUBLE_EQ(TicksToMilliseconds(1'500'000), 1.5);
  EXPECT_DOUBLE_EQ(TicksToMilliseconds(0), 0.0);
}

}  // namespace
}  // namespace Quillbeacon
