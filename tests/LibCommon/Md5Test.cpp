/*
 * Checks Md5, given a byte pointer and a length, against known digests. The inputs are the
 * standard short messages, lengths on either side of the 64-byte block edges where padding spills
 * into another block, and a million bytes. Hex turns each digest into lowercase text for
 * comparison.
 */
#include "LibCommon/Md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Quillbeacon {
namespace {

// Writes two lowercase hex digits per byte, in digest order; the 3-byte buffer holds both digits
// plus snprintf's terminating NUL.
std::string Hex(const Md5Digest& digest) {
  std::string text;
  for (const std::uint8_t byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

// Bytes that differ from one place to the next, so that a word read in the wrong order shows.
std::string Pattern(std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i)
    bytes.push_back(static_cast<char>((i * 7 + 3) % 256));
  return bytes;
}

TEST(Md5Test, TheStandardsTestSuite) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {"Grüße, 写真", "def4377bb06c1aedca9f9b963e0b0620"},
  };
  for (const auto& [bytes, digest] : cases) {
    // SCOPED_TRACE names the input that failed.
    SCOPED_TRACE(bytes);
    EXPECT_EQ(Hex(Md5(bytes.data(), bytes.size())), digest);
  }
}

// The padding takes a second block when fewer than nine bytes are left in the last one.
TEST(Md5Test, LengthsAroundTheBlockEdges) {
  // 55 bytes plus nine padding bytes fill one block exactly, while 56 needs two; in the same way,
  // 119 fits in two blocks and 120 needs three. 63, 64 and 65 sit around the edge of the first
  // block.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {63, "a62f6d59e837867693f042f5b8f5a236"},  {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"},  {119, "e84905d4214f4d1ca56c2cdcc152b143"},
      {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
  };
  for (const auto& [length, digest] : cases) {
    SCOPED_TRACE(length);
    const std::string bytes = Pattern(length);
    EXPECT_EQ(Hex(Md5(bytes.data(), bytes.size())), digest);
  }
  const std::string million(1000000, 'a');
  // A million bytes runs through many blocks in a row.
  EXPECT_EQ(Hex(Md5(million.data(), million.size())), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
}  // namespace Quillbeacon
