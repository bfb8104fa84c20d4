/*
 * Tests LoopbackServer: destroying it cuts short a handler paused on its connection, and a
 * request's method, target, path, headers and body reach the handler, with the body kept or only
 * counted as configured. Requests are made through LoopbackPost, and every wait on the server or
 * client is bounded by ReadyWithin.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Helpers/BoundedWait.h"
#include "LoopbackPost.h"
#include "Servers/LoopbackServer.h"

namespace Quillbeacon::Testing {
namespace {

// A complete answer with an empty body, which LoopbackPost parses as status 204.
constexpr const char* kNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

// Stopping reaches a handler in the middle of a long pause and the client waiting on it: the
// server goes at once instead of serving the pause out.
TEST(LoopbackServerTest, StoppingEndsAPausedHandlerAndItsConnection) {
  std::promise<void> entered;
  std::promise<bool> paused;
  auto server =
      std::make_unique<LoopbackServer>([&](LoopbackRequest&, LoopbackConnection& connection) {
        entered.set_value();
        // The expectations below require Pause to come back false once the server is stopped, long
        // before the hour is up.
        const bool served_out = connection.Pause(std::chrono::hours(1));
        paused.set_value(served_out);
        return served_out && connection.Write(kNoContent);
      });
  auto client = std::async(std::launch::async,
                           [port = server->port()] { return LoopbackPost(port, "/", "").status; });
  ASSERT_TRUE(ReadyWithin(entered.get_future()));

  // The server is destroyed on another thread so that ReadyWithin can fail the test if stopping
  // hangs, instead of blocking the test thread.
  auto stopped = std::async(std::launch::async, [&] { server.reset(); });
  ASSERT_TRUE(ReadyWithin(stopped));
  auto pause = paused.get_future();
  ASSERT_TRUE(ReadyWithin(pause));
  EXPECT_FALSE(pause.get());
  ASSERT_TRUE(ReadyWithin(client));
  // The handler wrote nothing after its pause was cut short, so the client sees the connection
  // close without an answer, status 0.
  EXPECT_EQ(client.get(), 0);
}

// A body is handed on whole, or only counted when the server discards bodies.
TEST(LoopbackServerTest, BodiesAreKeptOrOnlyCounted) {
  const std::string body(3u << 20, 'q');
  for (const bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discarding bodies" : "keeping bodies");
    std::mutex mutex;
    std::optional<LoopbackRequest> seen;
    LoopbackServer server(
        [&](LoopbackRequest& request, LoopbackConnection& connection) {
          {
            std::lock_guard guard(mutex);
            // The handler runs on a server thread, so the request is copied under the mutex and
            // read under it below.
            seen = request;
          }
          return connection.Write(kNoContent);
        },
        {.discard_bodies = discard});
    ASSERT_EQ(LoopbackPost(server.port(), "/api/photo?type=full", body,
                           {{"X-Quillbeacon-Params", " {\"a\":1} "}})
                  .status,
              204);
    std::lock_guard guard(mutex);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/api/photo?type=full");
    EXPECT_EQ(seen->path, "/api/photo");
    // The header is found under a lower-case name, and its value arrives without the spaces that
    // were sent around it.
    EXPECT_EQ(seen->Header("x-quillbeacon-params"), "{\"a\":1}");
    // body_size counts the full 3 MiB even when the body itself is discarded and left empty.
    EXPECT_EQ(seen->body_size, body.size());
    EXPECT_EQ(seen->body, discard ? std::string() : body);
  }
}

}  // namespace
}  // namespace Quillbeacon::Testing
