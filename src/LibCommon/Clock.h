#pragma once
// The one seam for time: every timer, retry, sleep, time-out and expiry asks the process clock,
// so that tests can put a manual clock in its place and pass an hour in a millisecond.

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace Quillbeacon {

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Wall-clock time, for what is stored and compared across runs (expiry dates).
  virtual SystemTime Now() = 0;
  // Monotonic time, for intervals and time-outs within the run.
  virtual SteadyTime SteadyNow() = 0;
  // Blocks the calling thread for the duration.
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // Waits on `condition`, with `lock` held, until it is notified or this clock reaches `due`;
  // it may return earlier, so the caller checks again. A clock that cannot tell when it moves
  // (this default) looks again every few milliseconds.
  virtual void WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                         SteadyTime due);
  // poll(2) on the descriptors until one is ready or this clock reaches `due` (SteadyTime::max():
  // no time limit); it may return earlier, so the caller looks again. Answers what poll(2)
  // answers. The same default as WaitUntil: a clock that cannot tell when it moves looks again
  // every few milliseconds.
  virtual int Poll(pollfd* descriptors, std::size_t count, SteadyTime due);
};

// The process clock: real time unless a test has put another in place.
Clock& GetClock();

// Puts a clock in place for the lifetime of the object and restores the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace Quillbeacon
