#pragma once
// The one way a thread sleeps in poll(2) on a descriptor until it is ready or the thread is told
// to stop: an idle thread is never woken, and one signal stops every thread waiting on it, now
// and later (an eventfd that is set once and never read).

#include <poll.h>

#include <atomic>

#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon::Platform {

class StopSignal {
 public:
  // Without a descriptor (errno says why) the signal is only a flag: `WaitFor` sees it at its
  // time limit, so a caller that can go on without it bounds its waits.
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Whether the descriptor could be made.
  explicit operator bool() const { return static_cast<bool>(event_); }

  // Wakes every thread waiting on the signal; later waits end at once. Safe from any thread.
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }

  enum class Wait { kReady, kStopped, kTimedOut, kFailed };
  // Sleeps until `fd` has one of `events` (or fails: POLLERR, POLLHUP, POLLNVAL), the signal is
  // set, or `timeout_ms` pass (-1: no limit); resumed after signals. kFailed with errno set when
  // poll itself fails. `revents`, when given, receives what poll answered for `fd`.
  Wait WaitFor(int fd, short events = POLLIN, int timeout_ms = -1, short* revents = nullptr) const;

 private:
  FileDescriptor event_;
  std::atomic<bool> set_{false};
};

}  // namespace Quillbeacon::Platform
