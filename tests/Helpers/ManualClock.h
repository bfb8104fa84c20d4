#pragma once
// A clock that moves only when told to, or when somebody sleeps on it. It puts itself in place
// as the process clock for its lifetime. Code that waits on it for a time (WaitUntil) is woken
// when it moves, so a test can tell how often such code woke up and for what.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "LibCommon/Clock.h"

namespace Quillbeacon::Testing {

class ManualClock final : public Clock {
 public:
  // Starts at a fixed, whole-second wall time, and at the steady time of the clock it replaces:
  // a timer set before it stays as far off as it was, however long the machine has been up.
  ManualClock();
  // Puts the previous clock back and wakes whoever still waits on this one.
  ~ManualClock() override;

  SystemTime Now() override;
  SteadyTime SteadyNow() override;
  // Returns at once, having moved the clock on by the duration.
  void Sleep(std::chrono::milliseconds duration) override;
  // Waits until the condition is notified or the clock is moved (Advance, Sleep); at once when
  // `due` has come. Neither Advance nor Sleep may be called while holding a waiter's lock.
  void WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                 SteadyTime due) override;

  void Advance(std::chrono::milliseconds duration);
  // Every duration slept so far, in order.
  std::vector<std::chrono::milliseconds> sleeps() const;
  // The due time of every wait begun so far, in order.
  std::vector<SteadyTime> waits() const;
  // Blocks until `count` waits have begun in all, or `limit` has passed (false).
  bool AwaitWaits(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Waiter {
    std::condition_variable* condition;
    std::mutex* lock;
  };
  void WakeWaiters();

  mutable std::mutex mutex_;
  SystemTime now_;
  SteadyTime steady_now_;
  std::vector<std::chrono::milliseconds> sleeps_;
  // Taken after a waiter's own lock, and before mutex_.
  mutable std::mutex waiters_mutex_;
  mutable std::condition_variable waits_changed_;
  std::vector<Waiter*> waiters_;
  std::vector<SteadyTime> waits_;
  std::optional<ScopedClock> in_place_{std::in_place, *this};
};

}  // namespace Quillbeacon::Testing
