#pragma once
// Bounded waits for the end of another process, woken by the end itself (a pidfd), so a test
// never sleeps in a loop to find out. The bounds are the caller's, usually Scaled.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace Quillbeacon::Testing {

// True once the process has ended (a child of ours is then left to reap), false when it still
// runs after `limit`. Works for any process, not only our children.
inline bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (watch < 0)
    return errno == ESRCH;  // already gone and reaped
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int ready = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wanted{watch, POLLIN, 0};
    ready = ::poll(&wanted, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (!(ready < 0 && errno == EINTR))
      break;
  }
  ::close(watch);
  return ready > 0;
}

// The wait status of our child once it has ended and been reaped, nothing when it still runs
// after `limit`.
inline std::optional<int> ReapWithin(pid_t child, std::chrono::milliseconds limit) {
  if (!EndsWithin(child, limit))
    return std::nullopt;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != child)
    return std::nullopt;
  return status;
}

}  // namespace Quillbeacon::Testing
