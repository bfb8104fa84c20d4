#pragma once
// Bounded waits for tests that run threads: a fault fails the test with a message instead of
// hanging the run, and threads are ordered by events, never by sleeping.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "Helpers/WaitScale.h"

namespace Quillbeacon::Testing {

// Long enough for a loaded machine under a sanitizer, well inside ctest's time-out of a test
// (both grow with the wait scale).
inline const std::chrono::milliseconds kWaitLimit = Scaled(std::chrono::seconds(20));
// A watchdog's, longer: the waits it guards report their own failures first.
inline const std::chrono::milliseconds kWatchdogLimit = Scaled(std::chrono::seconds(60));
// How long a test watches for something that must not happen yet (a waiter getting through).
// A sound program passes whatever the scheduling; a fault is caught by most runs.
inline constexpr std::chrono::milliseconds kQuietPeriod = std::chrono::milliseconds(20);

// Success once the future is ready within `limit`.
template <typename Future>
::testing::AssertionResult ReadyWithin(const Future& future,
                                       std::chrono::milliseconds limit = kWaitLimit) {
  if (future.wait_for(limit) == std::future_status::ready)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not ready after " << limit.count() << " ms";
}

// Success while the future stays unready for `period`.
template <typename Future>
::testing::AssertionResult StillPending(const Future& future,
                                        std::chrono::milliseconds period = kQuietPeriod) {
  if (future.wait_for(period) == std::future_status::timeout)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ready already";
}

// Success once `condition` holds, looked at every millisecond up to `limit`.
::testing::AssertionResult Eventually(const std::function<bool()>& condition,
                                      std::chrono::milliseconds limit = kWaitLimit);

// The calling thread's id, for Blocked.
pid_t ThisThreadId();

// Success once the thread `thread_id` of this process sleeps in the kernel, in a join, a lock or
// a wait. Some code gives no other sign that it has reached its wait (a destructor joining, a
// send waiting for its answer); the caller makes sure that wait is the thread's next one.
::testing::AssertionResult Blocked(pid_t thread_id, std::chrono::milliseconds limit = kWaitLimit);

// Bounds a scope whose calls have no time-out of their own (a join, Event::Sync, a destructor
// that joins, a message loop): when the scope has not ended within `limit`, the process ends
// with a message naming the test and what it waited for. A thread blocked in such a call cannot
// be failed in any other way, and the threads it waits for may still use the test's state.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::milliseconds limit = kWatchdogLimit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

// Joins the thread under a watchdog.
void Join(std::thread& thread, const std::string& what = "a test thread to end");

}  // namespace Quillbeacon::Testing
