#pragma once
// A loopback server for the upload benchmarks: the bundle routes ("/api/bundle", "/api/photo",
// "/api/bundle/close", "/api/bundle/cancel") for any user, each answered 200 "{}" once its body
// has been read. Bodies are counted per route and thrown away, so the server costs the same for
// every client and keeps nothing; "GET /counts" answers the counts as JSON. A program can sign
// in as anybody: "GET /" answers the root of a signed-in user (the e-mail of its user header)
// and "POST /api/client/update_info" "{}", neither counted. Any other request answers 404. The same
// server runs in a benchmark's process and as the CountingService program that a shell loop of the
// curl tool posts to.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Servers/LoopbackServer.h"

namespace Quillbeacon::Bench {

class CountingService {
 public:
  // On 127.0.0.1, on `port` or an ephemeral one when it is 0; throws when it cannot listen.
  explicit CountingService(std::uint16_t port = 0);
  ~CountingService();
  CountingService(const CountingService&) = delete;
  CountingService& operator=(const CountingService&) = delete;

  std::uint16_t port() const { return server_.port(); }
  std::string BaseUrl() const;

  struct Count {
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;  // of the bodies
  };
  // By route; routes that had no request are missing.
  std::map<std::string, Count> Counts() const;
  std::string CountsJson() const;
  void Reset();

 private:
  bool Answer(const Testing::LoopbackRequest& request, Testing::LoopbackConnection& connection);
  void Add(const std::string& route, std::uint64_t bytes);

  mutable std::mutex lock_;
  std::map<std::string, Count> counts_;
  // Last: stopped first, while the counts are still there.
  Testing::LoopbackServer server_;
};

}  // namespace Quillbeacon::Bench
