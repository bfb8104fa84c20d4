#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "LoopbackPost.h"
#include "Servers/FakeBundles.h"
#include "Servers/FakeWebService.h"

namespace Quillbeacon::Testing {
namespace {

// A 20 MiB body reaches the handler whole; the service keeps it only while recording bodies.
TEST(FakeWebServiceTest, LargeBodyIsHandedOnAndKeptOnlyWhenRecording) {
  std::string body(20u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>(i * 7 + i / 4096);
  const std::uint64_t expected = FakeBundles::Hash(body);

  for (const bool record : {true, false}) {
    SCOPED_TRACE(record ? "recording bodies" : "not recording bodies");
    FakeWebService service;
    if (!record)
      service.SetRecordBodies(false);
    std::mutex mutex;
    std::size_t seen_size = 0;
    std::uint64_t seen_hash = 0;
    service.SetHandler([&](const RecordedRequest& request) {
      std::lock_guard guard(mutex);
      seen_size = request.body.size();
      seen_hash = FakeBundles::Hash(request.body);
      return FakeAnswer().WithBody("{}");
    });

    const LoopbackAnswer answer = LoopbackPost(service.port(), "/api/photo?x=1", body);
    EXPECT_EQ(answer.status, 200);
    {
      std::lock_guard guard(mutex);
      EXPECT_EQ(seen_size, body.size());
      EXPECT_EQ(seen_hash, expected);
    }
    const auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/photo");
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(requests[0].body.size(), record ? body.size() : 0u);
  }
}

// The threads of this process, and its memory mappings (a thread that has ended but was never
// joined keeps its stack mapped).
std::size_t Threads() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}
std::size_t Mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);)
    ++lines;
  return lines;
}

// A long run of connections, one after another, holds steady: the thread of each connection is
// joined once it has served, so neither threads nor their stacks pile up (the process would run
// out of mappings after some 32,000).
TEST(FakeWebServiceTest, ALongRunOfConnectionsHoldsSteady) {
  FakeWebService service;
  service.SetRecordBodies(false);
  service.SetAnswer("/", FakeAnswer().WithBody("{}"));
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(LoopbackPost(service.port(), "/", "").status, 200);
  const std::size_t threads = Threads();
  const std::size_t mappings = Mappings();
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(LoopbackPost(service.port(), "/", "").status, 200);
  EXPECT_LE(Threads(), threads + 2);
  // A stack left behind per connection would be two mappings each, 4,000 here; the allocators'
  // own growth (a sanitizer's included) stays far below a tenth of that.
  EXPECT_LE(Mappings(), mappings + 200);
  EXPECT_EQ(service.ConnectionCount(), 2020u);
}

// A length that is no number closes the connection instead of ending the test program.
TEST(FakeWebServiceTest, MalformedContentLengthClosesTheConnection) {
  FakeWebService service;
  service.SetAnswer("/", FakeAnswer().WithBody("{}"));
  EXPECT_EQ(LoopbackPost(service.port(), "/", "", {{"Content-Length", "lots"}}).status, 0);
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_EQ(LoopbackPost(service.port(), "/", "").status, 200);
}

// A client that asks before sending its body is told to go on, not left to its own time-out.
TEST(FakeWebServiceTest, AnswersExpectContinue) {
  FakeWebService service;
  service.SetAnswer("/api/photo", FakeAnswer().WithBody("{}"));
  const LoopbackAnswer answer = LoopbackPost(
      service.port(), "/api/photo", std::string(1 << 20, 'x'), {{"Expect", "100-continue"}});
  EXPECT_EQ(answer.interim, 1);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(service.Requests().at(0).body.size(), 1u << 20);
}

}  // namespace
}  // namespace Quillbeacon::Testing
