#pragma once
// Reading what the test receiver (CompanionReceiver) recorded, and ending processes a test did
// not start itself. Every wait is bounded.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Helpers/FolderWatch.h"
#include "Helpers/ProcessWait.h"
#include "Helpers/WaitScale.h"

namespace Quillbeacon::Testing {

inline std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::ifstream input(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(input, line);)
    lines.push_back(line);
  return lines;
}

// The first recorded line that starts with `prefix`, waiting for it up to `timeout`.
inline std::optional<std::string> WaitForLine(
    const std::filesystem::path& file, const std::string& prefix,
    std::chrono::milliseconds timeout = Scaled(std::chrono::seconds(15))) {
  std::optional<std::string> found;
  HoldsAfterChangesIn(
      file.parent_path(),
      [&] {
        for (const std::string& line : ReadLines(file)) {
          if (line.rfind(prefix, 0) == 0) {
            found = line;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// The words of a line.
inline std::vector<std::string> Words(const std::string& line) {
  std::istringstream input(line);
  std::vector<std::string> words;
  for (std::string word; input >> word;)
    words.push_back(word);
  return words;
}

inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Makes this process adopt the orphans among its descendants, so a test can reap a program that
// its child started and left (the receiver a sender starts, a sender whose parent ended).
inline void AdoptOrphans() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Kills a process by id and reaps it when it is a child of this process.
inline void KillAndReap(pid_t pid) {
  if (pid <= 0)
    return;
  ::kill(pid, SIGKILL);
  if (EndsWithin(pid, Scaled(std::chrono::seconds(2))))
    ::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace Quillbeacon::Testing
