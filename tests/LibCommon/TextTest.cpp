/*
 * Tests the text helpers: URL percent-encoding, the one escaper behind JSON strings and JavaScript
 * string literals, ASCII-only case folding and prefix checks, GUID shape checks, and the
 * conversion of counter ticks to milliseconds. JSON output is checked through both json::ToString
 * and AppendEscapedString, so the two escaper modes are compared case by case.
 */
#include "LibCommon/Text.h"

#include <gtest/gtest.h>

#include <string>

#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon {
namespace {

TEST(UrlEncodeTest, KeepsOnlyUnreservedCharacters) {
  // Input is UTF-8 bytes; each byte outside A-Z, a-z, 0-9 and "-._~" becomes % plus two lowercase
  // hex digits.
  EXPECT_EQ(UrlEncode(ToUtf8(L"a b/\u00e9")), "a%20b%2f%c3%a9");
  EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UrlEncode("0.73.886 "), "0.73.886%20");
  // The explicit length keeps the leading NUL, which is encoded like any other byte.
  EXPECT_EQ(UrlEncode(std::string("\0+&=\xff", 5)), "%00%2b%26%3d%ff");
  EXPECT_EQ(UrlEncode(""), "");
}

TEST(EscapeJavaScriptStringTest, EscapesWhatWouldEndTheLiteral) {
  EXPECT_EQ(EscapeJavaScriptString(L"a\"b\\c"), L"a\\\"b\\\\c");
  // Seven characters: a, \, ", b, \, \, c.
  EXPECT_EQ(EscapeJavaScriptString(L"a\"b\\c").size(), 7u);
  EXPECT_EQ(EscapeJavaScriptString(L"1\r\n2\u2028 3\u2029"), L"1\\r\\n2\\u2028 3\\u2029");
  // Non-ASCII text and "</script>" are left unchanged.
  EXPECT_EQ(EscapeJavaScriptString(L"caf\u00e9 </script>"), L"caf\u00e9 </script>");
}

// JSON and JavaScript share one escaper; this pins where their outputs part.
TEST(EscapeStringTest, JsonAndJavaScriptDifferOnlyInControlCharacters) {
  using namespace std::string_literals;
  const struct {
    std::wstring text;
    std::wstring json;
    std::wstring javascript;
  } cases[] = {
      {L"say \"hi\"", L"say \\\"hi\\\"", L"say \\\"hi\\\""},
      {L"C:\\dir\\", L"C:\\\\dir\\\\", L"C:\\\\dir\\\\"},
      {L"a\r\nb", L"a\\r\\nb", L"a\\r\\nb"},
      {L"\u2028\u2029", L"\\u2028\\u2029", L"\\u2028\\u2029"},
      {L"\t\b\f", L"\\t\\b\\f", L"\t\b\f"},
      {L"\x01\x1f\x7f", L"\\u0001\\u001f\x7f", L"\x01\x1f\x7f"},
      {L"a\0b"s, L"a\\u0000b", L"a\0b"s},
      {L"caf\u00e9 \U0001F600 </script>", L"caf\u00e9 \U0001F600 </script>",
       L"caf\u00e9 \U0001F600 </script>"},
      {L"", L"", L""},
  };
  for (const auto& c : cases) {
    // json::ToString adds the surrounding quotes; AppendEscapedString adds none.
    EXPECT_EQ(json::ToString(json::String(c.text)), L"\"" + c.json + L"\"") << c.json;
    EXPECT_EQ(EscapeJavaScriptString(c.text), c.javascript) << c.json;
    // Starts non-empty to check that the escaper appends rather than replaces.
    std::wstring appended = L"x";
    AppendEscapedString(c.text, StringEscapes::Json, appended);
    EXPECT_EQ(appended, L"x" + c.json);
  }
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
    // Exactly length characters are compared. If the text or the prefix is shorter than length,
    // the result is false; two empty strings match at length 0.
    EXPECT_EQ(StartsWithNoCase(c.text, c.prefix, c.length), c.expected)
        << c.text << " " << c.length;
  }
}

TEST(IsGuidTextTest, TakesTheShapesOfTheProgramsIds) {
  struct Case {
    const wchar_t* text;
    bool guid;
  };
  const Case cases[] = {
      {L"6f9619ff-8b86-4011-b42d-00c04fc964ff", true},
      {L"6F9619FF-8B86-D011-B42D-00C04FC964FF", true},
      {L"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", true},
      {L"", false},
      {L"{}", false},
      {L"6F9619FF-8B86-D011-B42D-00C04FC964F", false},
      {L"6F9619FF-8B86-D011-B42D-00C04FC964FFF", false},
      {L"{6F9619FF-8B86-D011-B42D-00C04FC964FF", false},
      {L"(6F9619FF-8B86-D011-B42D-00C04FC964FF)", false},
      {L"6F9619FF-8B86-D011-B42D_00C04FC964FF", false},
      {L"6F9619FF8-B86-D011-B42D-00C04FC964FF", false},
      {L"6F9619FF-8B86-D011-B42D-00C04FC964FG", false},
      {L"6F9619FF-8B86-D011-B42D-00C04FC964F\u00e9", false},
      {L"{{6F9619FF-8B86-D011-B42D-00C04FC964FF}}", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsGuidText(c.text), c.guid) << ToUtf8(c.text);
}

TEST(ToLowerTest, FoldsAsciiLetters) {
  EXPECT_EQ(ToLower(L"IMG_0001.JPG"), L"img_0001.jpg");
  // Only ASCII letters are folded, so É stays as it is.
  EXPECT_EQ(ToLower(L"\u00c9"), L"\u00c9");
}

TEST(TicksToMillisecondsTest, UsesTheCounterFrequency) {
  // 1,500,000 ticks give 1.5 ms, which means one million ticks per millisecond here.
  EXPECT_DOUBLE_EQ(TicksToMilliseconds(1'500'000), 1.5);
  EXPECT_DOUBLE_EQ(TicksToMilliseconds(0), 0.0);
}

}  // namespace
}  // namespace Quillbeacon
