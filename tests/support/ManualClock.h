#pragma once
// A clock that moves only when told to, or when somebody sleeps on it. It puts itself in place
// as the process clock for its lifetime.

#include <chrono>
#include <mutex>
#include <vector>

#include "LibCommon/Clock.h"

namespace Quillbeacon::Testing {

class ManualClock final : public Clock {
 public:
  // Starts at a fixed, whole-second wall time.
  ManualClock();

  SystemTime Now() override;
  SteadyTime SteadyNow() override;
  // Returns at once, having moved the clock on by the duration.
  void Sleep(std::chrono::milliseconds duration) override;

  void Advance(std::chrono::milliseconds duration);
  // Every duration slept so far, in order.
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  SystemTime now_;
  SteadyTime steady_now_;
  std::vector<std::chrono::milliseconds> sleeps_;
  ScopedClock in_place_{*this};
};

}  // namespace Quillbeacon::Testing
