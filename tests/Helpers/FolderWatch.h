#pragma once
// A bounded wait for something another process does to files: the condition is looked at again
// whenever a file in the folder is created, written, renamed or removed (inotify), so a test
// never sleeps in a loop to find out.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>

namespace Quillbeacon::Testing {

// True once `condition` holds, false when it still does not after `limit`. The folder must
// exist; the condition should only depend on files directly in it.
inline bool HoldsAfterChangesIn(const std::filesystem::path& folder,
                                const std::function<bool()>& condition,
                                std::chrono::milliseconds limit) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0)
    return condition();
  const bool watched = ::inotify_add_watch(watch, folder.c_str(),
                                           IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                               IN_MOVED_FROM | IN_DELETE | IN_ATTRIB) >= 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool holds = condition();  // after the watch is set: no change can fall between
  while (!holds && watched) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd wanted{watch, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR)
      break;
    alignas(inotify_event) char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
    holds = condition();
  }
  ::close(watch);
  return holds;
}

// True once the file exists, false when it does not after `limit`.
inline bool AppearsWithin(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  return HoldsAfterChangesIn(
      file.parent_path(), [&] { return std::filesystem::exists(file); }, limit);
}

}  // namespace Quillbeacon::Testing
