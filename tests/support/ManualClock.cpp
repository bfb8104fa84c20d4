#include "support/ManualClock.h"

namespace Quillbeacon::Testing {

ManualClock::ManualClock()
    : now_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)),
      steady_now_(std::chrono::hours(1)) {}

Clock::SystemTime ManualClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::SteadyTime ManualClock::SteadyNow() {
  std::lock_guard lock(mutex_);
  return steady_now_;
}

void ManualClock::Sleep(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration);
  now_ += duration;
  steady_now_ += duration;
}

void ManualClock::Advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
  steady_now_ += duration;
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace Quillbeacon::Testing
