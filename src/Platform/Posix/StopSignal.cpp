#include "Platform/Posix/StopSignal.h"

#include <errno.h>
#include <sys/eventfd.h>

#include <cstdint>

namespace Quillbeacon::Platform {

StopSignal::StopSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSignal::Set() {
  set_.store(true, std::memory_order_release);
  if (event_) {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of an overflow that never comes.
    [[maybe_unused]] const ssize_t written = ::write(event_.get(), &one, sizeof one);
  }
}

StopSignal::Wait StopSignal::WaitFor(int fd, short events, int timeout_ms, short* revents) const {
  for (;;) {
    if (IsSet())
      return Wait::kStopped;
    // poll skips a negative descriptor, so a signal without one is only looked at here.
    pollfd wanted[2] = {{fd, events, 0}, {event_.get(), POLLIN, 0}};
    const int ready = ::poll(wanted, 2, timeout_ms);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return Wait::kFailed;
    if (wanted[1].revents != 0 || IsSet())
      return Wait::kStopped;
    if (revents != nullptr)
      *revents = wanted[0].revents;
    return ready == 0 ? Wait::kTimedOut : Wait::kReady;
  }
}

}  // namespace Quillbeacon::Platform
