#pragma once
// Starts and ends the Restart Manager tests' child program (RM_TEST_CHILD), with bounded waits.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Helpers/FolderWatch.h"
#include "Helpers/ProcessWait.h"
#include "Helpers/WaitScale.h"

namespace Quillbeacon::Testing {

// The process id the child wrote, once the file is there; nothing after `limit`.
inline std::optional<pid_t> WaitForPidFile(
    const std::filesystem::path& file,
    std::chrono::milliseconds limit = Scaled(std::chrono::seconds(20))) {
  pid_t pid = 0;
  const bool written = HoldsAfterChangesIn(
      file.parent_path(),
      [&] {
        std::ifstream in(file);
        return in >> pid && pid > 0;
      },
      limit);
  return written ? std::optional<pid_t>(pid) : std::nullopt;
}

// True when the child has ended within `limit` (it is reaped then).
inline bool WaitForChildEnd(pid_t pid,
                            std::chrono::milliseconds limit = Scaled(std::chrono::seconds(20))) {
  return ReapWithin(pid, limit).has_value();
}

// A running child, killed and reaped at the end unless it has ended.
class Child {
 public:
  Child(const std::string& mode, const std::filesystem::path& pid_file,
        const std::filesystem::path& file = {}) {
    std::vector<std::string> arguments{RM_TEST_CHILD, mode, pid_file.string()};
    if (!file.empty())
      arguments.push_back(file.string());
    std::vector<char*> argv;
    for (std::string& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, RM_TEST_CHILD, nullptr, nullptr, argv.data(), environ) != 0 ||
        WaitForPidFile(pid_file) != pid_) {
      pid_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      WaitForChildEnd(pid_);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Whether it ended within `limit`.
  bool Ended(std::chrono::milliseconds limit = Scaled(std::chrono::seconds(20))) {
    if (!ended_)
      ended_ = WaitForChildEnd(pid_, limit);
    return ended_;
  }
  // Still running (not even a zombie).
  bool Running() {
    if (ended_)
      return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      ended_ = true;
    return !ended_;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Whether the process runs (it is there and not a zombie).
inline bool ProcessRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// Ends a process that is not our child (a restarted one), waiting until it no longer runs.
inline void KillStranger(pid_t pid) {
  ::kill(pid, SIGKILL);
  EndsWithin(pid, Scaled(std::chrono::seconds(20)));
}

}  // namespace Quillbeacon::Testing
