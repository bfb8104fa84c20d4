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
#include <thread>
#include <vector>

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
    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& line : ReadLines(file)) {
      if (line.rfind(prefix, 0) == 0)
        return line;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) != 0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace Quillbeacon::Testing
