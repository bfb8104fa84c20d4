/*
 * Picks faults from a weighted mix with a seeded 64-bit Mersenne Twister and counts every pick.
 * Answer turns each pick into a canned server error, a dropped connection, the handler's answer
 * with a delay, or the handler's answer as it is. One mutex guards the engine and the counts, so
 * picks from any thread come from a single sequence.
 */
#include "Helpers/FaultPlan.h"

namespace Quillbeacon::Testing {

FaultPlan::FaultPlan(std::uint64_t seed, std::map<Fault, unsigned> weights,
                     std::chrono::milliseconds client_timeout)
    : weights_(std::move(weights)), client_timeout_(client_timeout), engine_(seed) {
  for (const auto& [fault, weight] : weights_)
    total_ += weight;
}

Fault FaultPlan::Next() {
  std::lock_guard guard(mutex_);
  Fault picked = Fault::Pass;
  if (total_ > 0) {
    // The engine's output is fixed by the standard; a library's distributions are not, and
    // a seed must give the same mix everywhere.
    std::uint64_t point = engine_() % total_;
    for (const auto& [fault, weight] : weights_) {
      // With weights Pass 6, ErrorAfter 1, Unavailable 1 (the map's order follows the enum), total
      // is 8: points 0 to 5 pick Pass, 6 picks ErrorAfter and 7 picks Unavailable.
      if (point < weight) {
        picked = fault;
        break;
      }
      point -= weight;
    }
  }
  // Pass is counted too, including every pick when all weights are 0.
  ++counts_[picked];
  return picked;
}

FakeAnswer FaultPlan::Answer(const RecordedRequest& request, const Handler& handler) {
  switch (Next()) {
    case Fault::BadGateway:
      return FakeAnswer().WithStatus(502).WithBody("bad gateway");
    case Fault::Unavailable:
      return FakeAnswer().WithStatus(503).WithBody("unavailable");
    case Fault::ErrorBefore:
      return FakeAnswer().WithStatus(500).WithBody("internal error");
    case Fault::GatewayTimeout:
      return FakeAnswer().WithStatus(504).WithBody("gateway time-out");
    case Fault::DropBefore:
      return FakeAnswer().Dropped();
    case Fault::ErrorAfter:
      // The handler's answer is thrown away: the request is recorded, but the client sees only the
      // error.
      handler(request);
      return FakeAnswer().WithStatus(500).WithBody("internal error");
    case Fault::DropAfter:
      handler(request);
      return FakeAnswer().Dropped();
    case Fault::Stall:
      return handler(request).WithDelay(stall_delay());
    case Fault::Slow:
      return handler(request).WithDelay(slow_delay());
    case Fault::Pass:
      break;
  }
  return handler(request);
}

std::map<Fault, std::size_t> FaultPlan::Counts() const {
  std::lock_guard guard(mutex_);
  return counts_;
}

}  // namespace Quillbeacon::Testing
