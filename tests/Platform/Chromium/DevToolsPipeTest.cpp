/*
 * Tests for DevToolsPipeReader, which splits a NUL-separated byte stream into JSON object messages
 * whatever size the fed pieces are. The reader drops text that is not a complete object or that
 * nests too deeply. For a long message it calls the allowance once with a closed-off beginning.
 * That call decides whether the whole message or only the beginning, marked cut, is passed on.
 */
#include "Platform/Chromium/DevToolsPipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LibCommon/JSON.h"

namespace Quillbeacon::Platform {
namespace {

using Json = DevToolsPipeReader::Json;

// What the reader made of the bytes, fed in pieces of `piece` bytes.
std::vector<DevToolsPipeReader::Message> Read(const std::string& bytes,
                                              DevToolsPipeReader::Allowance allowance,
                                              std::size_t head_size, std::size_t piece) {
  DevToolsPipeReader reader(std::move(allowance), head_size);
  std::vector<DevToolsPipeReader::Message> messages;
  // Pieces of one byte split the multi-byte UTF-8 characters and every separator, so the reader
  // must carry partial input from one Feed call to the next.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.Feed(
        std::string_view(bytes).substr(at, piece),
        [&](DevToolsPipeReader::Message message) { messages.push_back(std::move(message)); });
  }
  return messages;
}

std::string Nested(std::size_t depth) {
  // The object adds one level and the depth-1 arrays add the rest, so Nested(3) is {"a":[[]]} with
  // nesting 3.
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(DevToolsPipeTest, MessagesAreSplitAtTheirEndsWhateverThePiecesAndOnlyObjectsGoOn) {
  // The two kept objects are separated by invalid text, an array, an unfinished object and an
  // empty message, and all of these are dropped; the final object has no closing NUL.
  const std::string bytes = std::string("{\"id\":1,\"result\":{\"text\":\"é 漢\"}}") + '\0' +
                            "not json" + '\0' + "[1,2]" + '\0' + "{\"id\":2" + '\0' + '\0' +
                            "{\"method\":\"x\",\"params\":{}}" + '\0' + "{\"id\":3}";
  for (const std::size_t piece : {1, 2, 7, 1000}) {
    SCOPED_TRACE(piece);
    const auto messages = Read(bytes, nullptr, 1 << 20, piece);
    ASSERT_EQ(messages.size(), 2u);  // the last has not ended
    EXPECT_EQ(messages[0].json, Json::parse(R"({"id":1,"result":{"text":"é 漢"}})"));
    EXPECT_EQ(messages[1].json, Json::parse(R"({"method":"x","params":{}})"));
    EXPECT_FALSE(messages[0].cut);
  }
}

TEST(DevToolsPipeTest, NestingIsBoundedAsForTheRestOfTheProgram) {
  // The input holds one message exactly at the limit, which is kept, one a level over it and one
  // far deeper, which are both dropped.
  const std::string bytes = Nested(json::kMaxNesting) + '\0' + Nested(json::kMaxNesting + 1) +
                            '\0' + Nested(20000) + '\0';
  const auto messages = Read(
      bytes, [](const Json&) { return std::size_t{1} << 20; }, 1 << 20, 4096);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].json, Json::parse(Nested(json::kMaxNesting)));
}

// A long message is kept as far as its beginning allows; beyond that only its beginning goes
// on, and the reader is ready for the next.
TEST(DevToolsPipeTest, ALongMessageIsKeptAsFarAsItsBeginningAllows) {
  const std::string head = R"({"method":"Fetch.requestPaused","params":{"requestId":"r1",)"
                           R"("request":{"url":"http://client/a","headers":{"Origin":"o"},)";
  const std::string body = R"("postData":")" + std::string(1000, 'x') + R"("},"frameId":"f"}})";
  const std::string message = head + body;
  struct Case {
    std::size_t allowed;
    bool cut;
  } cases[] = {{message.size(), false}, {message.size() - 1, true}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed);
    std::vector<Json> asked;
    const auto messages = Read(
        message + '\0' + R"({"id":7})" + '\0',
        [&](const Json& beginning) {
          asked.push_back(beginning);
          return c.allowed;
        },
        head.size() + 20, 64);
    ASSERT_EQ(asked.size(), 1u);
    // The partial postData member and the trailing comma are left out, and the open objects are
    // closed.
    EXPECT_EQ(asked[0],
              Json::parse(R"({"method":"Fetch.requestPaused","params":{"requestId":"r1",)"
                          R"("request":{"url":"http://client/a","headers":{"Origin":"o"}}}})"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].cut, c.cut);
    EXPECT_EQ(messages[0].json, c.cut ? asked[0] : Json::parse(message));
    // The next message arrives whole, so the reader picks up again at the NUL after the long
    // message.
    EXPECT_EQ(messages[1].json, Json::parse(R"({"id":7})"));
    EXPECT_FALSE(messages[1].cut);
  }
}

}  // namespace
}  // namespace Quillbeacon::Platform
