#pragma once
// Faults for a fault test of the uploader: a seeded plan that a FakeWebService handler consults
// per request and that picks one fault from a mix by weight. The same seed and weights give the
// same sequence of picks, whatever thread asks.
//
//   FaultPlan plan(42, {{Fault::Pass, 6}, {Fault::Unavailable, 1}, {Fault::ErrorAfter, 1}},
//                  std::chrono::seconds(2));     // the client's time-out
//   service.SetHandler([&](const RecordedRequest& request) {
//     return plan.Answer(request, [&](const RecordedRequest& r) { return bundles(r); });
//   });
//   plan.Counts()[Fault::Unavailable]
//
// A server error (500, 502, 503, 504) passes: the uploader sends the task again, whether or not
// the server recorded it the first time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "Servers/FakeWebService.h"

namespace Quillbeacon::Testing {

enum class Fault {
  Pass,            // the handler's answer
  ErrorAfter,      // recorded, then 500
  ErrorBefore,     // 500, not recorded
  GatewayTimeout,  // 504, not recorded
  BadGateway,      // 502, not recorded
  Unavailable,     // 503, not recorded
  DropBefore,      // connection closed, not recorded
  DropAfter,       // recorded, then the connection closed
  Stall,           // recorded, answered after twice the client's time-out
  Slow,            // recorded, answered after half the client's time-out
};

class FaultPlan {
 public:
  using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

  // A fault missing from `weights` is never picked; all weights 0 means always Pass.
  FaultPlan(std::uint64_t seed, std::map<Fault, unsigned> weights,
            std::chrono::milliseconds client_timeout);

  // The next fault of the sequence, counted.
  Fault Next();
  // The answer for `request` under the next fault: `handler` runs (records) unless the fault
  // comes before recording.
  FakeAnswer Answer(const RecordedRequest& request, const Handler& handler);
  std::map<Fault, std::size_t> Counts() const;

  std::chrono::milliseconds stall_delay() const { return 2 * client_timeout_; }
  std::chrono::milliseconds slow_delay() const { return client_timeout_ / 2; }

 private:
  const std::map<Fault, unsigned> weights_;
  const std::chrono::milliseconds client_timeout_;
  std::uint64_t total_ = 0;
  mutable std::mutex mutex_;
  std::mt19937_64 engine_;
  std::map<Fault, std::size_t> counts_;
};

}  // namespace Quillbeacon::Testing
