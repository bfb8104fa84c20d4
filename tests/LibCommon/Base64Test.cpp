#include "LibCommon/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Quillbeacon {
namespace {

TEST(Base64Test, StandardAlphabetAndPaddingBothWays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff", 2), "+/8="},
      {std::string("\0\0\0", 3), "AAAA"},
      {"Grüße, 写真", "R3LDvMOfZSwg5YaZ55yf"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(EncodeBase64(bytes), text);
    EXPECT_EQ(DecodeBase64(text), bytes);
    std::string appended = "data:";
    AppendBase64(bytes, appended);
    EXPECT_EQ(appended, "data:" + text);
  }
}

// What the page engine's browser writes is read leniently: padding may be missing, and the
// text ends at the first character outside the alphabet.
TEST(Base64Test, DecodingIsLenient) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Zm8", "fo"},
      {"Zg", "f"},
      {"Z", ""},
      {"Zm9v\nYmFy", "foo"},
      {"Zm9v=YmFy", "foo"},
      {std::string("Zm9v\0YmFy", 9), "foo"},
      {"Zm9v\xc3\xa9YmFy", "foo"},
  };
  for (const auto& [text, bytes] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DecodeBase64(text), bytes);
  }
}

// Every byte value survives the round trip.
TEST(Base64Test, EveryByteRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i)
    bytes += static_cast<char>(i);
  const std::string text = EncodeBase64(bytes);
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  EXPECT_EQ(DecodeBase64(text), bytes);
}

}  // namespace
}  // namespace Quillbeacon
