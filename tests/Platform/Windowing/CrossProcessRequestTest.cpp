// The requests of the window channel between processes (CrossProcess.cpp): decoded into their
// parts, or refused with the reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Platform/Windowing/CrossProcess.h"

namespace Quillbeacon::Platform {
namespace {

using Status = CrossProcessRequest::Status;
using Header = CrossProcessRequestHeader;

// Lays out a frame as the decoder reads it: the header's raw bytes, then the name, then the data.
// Nothing is checked, so malformed frames can be built as well.
std::string Frame(const Header& header, const std::string& name, const std::string& data) {
  std::string bytes(sizeof header, '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes + name + data;
}

// A WM_COPYDATA header whose dw_data 7 and wparam 3 are fixed, so decoding can be seen to carry
// them through.
Header CopyData(std::uint32_t size) {
  Header header;
  header.message = WM_COPYDATA;
  header.dw_data = 7;
  header.wparam = 3;
  header.data_size = size;
  return header;
}

// A header for a message sent by name; message keeps its default, and lparam is negative to show
// that its sign survives.
Header ByName(std::uint32_t size) {
  Header header;
  header.lparam = -3;
  header.name_size = size;
  return header;
}

TEST(CrossProcessRequestTest, WholeRequestsDecodeIntoTheirParts) {
  const std::string copy = Frame(CopyData(3), "", std::string("a\0b", 3));
  CrossProcessRequest request = DecodeCrossProcessRequest(copy);
  ASSERT_EQ(request.status, Status::kComplete);
  // A complete request needs exactly the bytes it was given.
  EXPECT_EQ(request.needed, copy.size());
  EXPECT_EQ(request.header.dw_data, 7u);
  EXPECT_EQ(request.header.wparam, 3u);
  EXPECT_EQ(request.data, std::string_view("a\0b", 3));
  EXPECT_TRUE(request.name.empty());
  EXPECT_EQ(request.data.data(), copy.data() + sizeof(Header));  // a view, not a copy

  // The name is 10 bytes: "Test-" is 5, each two-byte "é" is 2, and "t" is 1.
  const std::string named = Frame(ByName(10), "Test-\xC3\xA9t\xC3\xA9", "");
  request = DecodeCrossProcessRequest(named);
  ASSERT_EQ(request.status, Status::kComplete);
  EXPECT_EQ(request.name, "Test-\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(request.header.lparam, -3);
  EXPECT_TRUE(request.data.empty());

  // Zero data bytes still make a complete request.
  request = DecodeCrossProcessRequest(Frame(CopyData(0), "", ""));
  EXPECT_EQ(request.status, Status::kComplete);
  EXPECT_TRUE(request.data.empty());
}

TEST(CrossProcessRequestTest, PrefixesAskForTheRest) {
  const std::string whole = Frame(CopyData(3), "", "abc");
  // Every prefix is incomplete: until the header is whole, only the header's size is asked for;
  // after that, the total, here the header plus 3 data bytes.
  const struct {
    std::size_t size;
    std::size_t needed;
  } cases[] = {
      {0, sizeof(Header)},
      {sizeof(Header) - 1, sizeof(Header)},
      {sizeof(Header), sizeof(Header) + 3},  // the header alone tells the whole size
      {whole.size() - 1, whole.size()},
  };
  for (const auto& test : cases) {
    const CrossProcessRequest request =
        DecodeCrossProcessRequest(std::string_view(whole).substr(0, test.size));
    EXPECT_EQ(request.status, Status::kIncomplete) << test.size;
    EXPECT_EQ(request.needed, test.needed) << test.size;
  }
  // The largest data is still a request; its header asks for all of it.
  const CrossProcessRequest largest =
      DecodeCrossProcessRequest(Frame(CopyData(kCrossProcessDataLimit), "", ""));
  EXPECT_EQ(largest.status, Status::kIncomplete);
  EXPECT_EQ(largest.needed, sizeof(Header) + kCrossProcessDataLimit);
}

TEST(CrossProcessRequestTest, MalformedRequestsAreRefusedWithTheReason) {
  Header wrong_magic = CopyData(0);
  wrong_magic.magic = 0x31574251;  // the earlier wire, without the hand-over byte
  Header other_number = CopyData(0);
  other_number.message = WM_USER + 1;
  Header name_with_copy = CopyData(0);
  name_with_copy.name_size = 1;
  Header data_with_name = ByName(1);
  data_with_name.data_size = 1;
  // Each case breaks one rule; "\xC0\x80" is an overlong UTF-8 encoding, "\xE2\x82" a cut-off
  // sequence, and a name with an embedded NUL is refused as well.
  const struct {
    std::string bytes;
    std::wstring reason;
  } cases[] = {
      {Frame(wrong_magic, "", ""), L"not a window message"},
      {Frame(other_number, "", ""), L"a message number that does not travel"},
      // Sizes over the limits are refused from the header alone, before anything is read.
      {Frame(CopyData(kCrossProcessDataLimit + 1), "", ""), L"data over the limit"},
      {Frame(ByName(kCrossProcessNameLimit + 1), "", ""), L"a name over the limit"},
      {Frame(name_with_copy, "x", ""), L"a name with WM_COPYDATA"},
      {Frame(ByName(0), "", ""), L"a registered message without a name"},
      {Frame(data_with_name, "x", "y"), L"data with a registered message"},
      {Frame(CopyData(1), "", "ab"), L"bytes beyond the request"},
      {Frame(ByName(2), "\xC0\x80", ""), L"a name that is not well-formed text"},
      {Frame(ByName(2), "\xE2\x82", ""), L"a name that is not well-formed text"},
      {Frame(ByName(3), std::string("a\0b", 3), ""), L"a name that is not well-formed text"},
  };
  for (const auto& test : cases) {
    const CrossProcessRequest request = DecodeCrossProcessRequest(test.bytes);
    EXPECT_EQ(request.status, Status::kRefused);
    // A refusal must carry its reason; the ASSERT stops before a null pointer would be turned into
    // a wstring.
    ASSERT_NE(request.refusal, nullptr);
    EXPECT_EQ(std::wstring(request.refusal), test.reason);
  }
}

}  // namespace
}  // namespace Quillbeacon::Platform
