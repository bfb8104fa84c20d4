#pragma once
// What a started program inherits of signals: a parent that blocks and ignores some, and the
// child's own view of its mask and dispositions.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace Quillbeacon::Testing {

// Blocks the signals in this thread and ignores them in the process while it lives.
class BlockedAndIgnored {
 public:
  explicit BlockedAndIgnored(std::initializer_list<int> signals) : signals_(signals) {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal_number : signals_)
      ::sigaddset(&set, signal_number);
    ::pthread_sigmask(SIG_BLOCK, &set, &mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    dispositions_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i)
      ::sigaction(signals_[i], &ignore, &dispositions_[i]);
  }
  ~BlockedAndIgnored() {
    for (std::size_t i = 0; i < signals_.size(); ++i)
      ::sigaction(signals_[i], &dispositions_[i], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  BlockedAndIgnored(const BlockedAndIgnored&) = delete;
  BlockedAndIgnored& operator=(const BlockedAndIgnored&) = delete;

 private:
  std::vector<int> signals_;
  sigset_t mask_;
  std::vector<struct sigaction> dispositions_;
};

// The blocked and ignored signals of this process as /proc/self/status shows them: its
// "SigBlk:" and "SigIgn:" lines, each with its newline.
inline std::string SignalStateLines() {
  std::ifstream status("/proc/self/status");
  std::string lines;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
      lines += line + "\n";
  }
  return lines;
}

// The same lines for a process that blocks and ignores nothing.
inline constexpr const char* kNothingBlockedOrIgnored =
    "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

// Writes the lines to `path` whole (by renaming), so a reader never sees half of them.
inline bool WriteSignalState(const std::string& path) {
  const std::string temporary = path + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr)
    return false;
  const std::string lines = SignalStateLines();
  std::fputs(lines.c_str(), out);
  std::fclose(out);
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace Quillbeacon::Testing
