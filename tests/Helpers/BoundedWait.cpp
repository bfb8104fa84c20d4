/*
 * Implements the bounded waits: Eventually polls a condition until a deadline, Blocked polls a
 * thread's scheduler state read from /proc, and Watchdog runs a second thread that aborts the
 * process when its scope outlives a limit. Join places a plain join inside such a scope.
 */
#include "Helpers/BoundedWait.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace Quillbeacon::Testing {

namespace {

using Clock = std::chrono::steady_clock;

// The scheduler's state letter of a thread of this process ('R' running, 'S' asleep, ...), or
// nothing once the thread has ended.
std::optional<char> StateOf(pid_t thread_id) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread_id) + "/stat");
  std::string stat;
  if (!std::getline(file, stat))
    return std::nullopt;
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const auto name_end = stat.rfind(')');
  // For "123 (a) b) S 1 ...", the last ')' ends the name and the state letter sits two characters
  // after it, past the space; a line too short for that gives '?'.
  if (name_end == std::string::npos || name_end + 2 >= stat.size())
    return '?';
  return stat[name_end + 2];
}

std::string CurrentTestName() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr)
    return "(no test)";
  return std::string(test->test_suite_name()) + "." + test->name();
}

}  // namespace

::testing::AssertionResult Eventually(const std::function<bool()>& condition,
                                      std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The condition is checked before the deadline, so one that already holds succeeds even with a
  // zero limit.
  while (!condition()) {
    if (Clock::now() >= deadline)
      return ::testing::AssertionFailure() << "still false after " << limit.count() << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

pid_t ThisThreadId() {
  return ::gettid();
}

::testing::AssertionResult Blocked(pid_t thread_id, std::chrono::milliseconds limit) {
  std::optional<char> state;
  if (Eventually(
          [&] {
            state = StateOf(thread_id);
            // 'S' and 'D' are the kernel's interruptible and uninterruptible sleeps; an ended
            // thread also stops the polling, so it can be reported apart from a time-out.
            return !state || *state == 'S' || *state == 'D';
          },
          limit)) {
    if (!state)
      return ::testing::AssertionFailure() << "thread " << thread_id << " has ended";
    return ::testing::AssertionSuccess();
  }
  // Reached only on time-out, when state holds the last letter read, since an ended thread would
  // have stopped the polling.
  return ::testing::AssertionFailure() << "thread " << thread_id << " still in state '" << *state
                                       << "' after " << limit.count() << " ms";
}

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit) {
  // The message is built now, while the current test's info is at hand, so the watchdog thread
  // only has to print it.
  std::string message =
      CurrentTestName() + ": gave up waiting for " + what + " after " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s\n";
  thread_ = std::thread([this, limit, message = std::move(message)] {
    std::unique_lock lock(mutex_);
    // The predicate makes spurious wakeups harmless; only a full limit without done_ set reaches
    // the abort.
    if (ended_.wait_for(lock, limit, [this] { return done_; }))
      return;
    std::fputs(message.c_str(), stderr);
    // fflush(nullptr) flushes every output stream, so the message and the test's own output are
    // not lost to abort.
    std::fflush(nullptr);
    std::abort();
  });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    // done_ is set under the mutex so the watchdog thread cannot check it and then miss the
    // notify.
    done_ = true;
  }
  ended_.notify_all();
  thread_.join();
}

void Join(std::thread& thread, const std::string& what) {
  // The watchdog is destroyed only after join returns, so its limit covers the whole join.
  Watchdog watchdog(what);
  thread.join();
}

}  // namespace Quillbeacon::Testing
