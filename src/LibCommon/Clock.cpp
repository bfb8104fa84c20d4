#include "LibCommon/Clock.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

namespace Quillbeacon {
namespace {

class RealClock final : public Clock {
 public:
  SystemTime Now() override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  void WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 SteadyTime due) override {
    condition.wait_until(lock, due);
  }
  int Poll(pollfd* descriptors, std::size_t count, SteadyTime due) override {
    int timeout = -1;
    if (due != SteadyTime::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - SteadyNow());
      timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
          left.count(), 0, std::numeric_limits<int>::max()));
    }
    return ::poll(descriptors, count, timeout);
  }
};

RealClock real_clock;
std::atomic<Clock*> current_clock{&real_clock};

}  // namespace

void Clock::WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                      SteadyTime due) {
  const SteadyTime::duration left = due - SteadyNow();
  if (left <= SteadyTime::duration::zero())
    return;
  condition.wait_for(lock, std::min<SteadyTime::duration>(left, std::chrono::milliseconds(5)));
}

int Clock::Poll(pollfd* descriptors, std::size_t count, SteadyTime due) {
  const SteadyTime::duration left = due - SteadyNow();
  const int timeout =
      left <= SteadyTime::duration::zero()
          ? 0
          : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                 std::min<SteadyTime::duration>(left, std::chrono::milliseconds(5)))
                                 .count());
  return ::poll(descriptors, count, timeout);
}

Clock& GetClock() {
  return *current_clock.load(std::memory_order_acquire);
}

ScopedClock::ScopedClock(Clock& clock)
    : previous_(current_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() {
  current_clock.store(previous_, std::memory_order_release);
}

}  // namespace Quillbeacon
