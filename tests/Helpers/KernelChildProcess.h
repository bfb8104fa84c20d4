#pragma once
// A child process for tests that need a second process: started with fork and exec, its
// standard input and output on pipes, and every wait bounded so a failing test cannot hang.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Helpers/WaitScale.h"

namespace Quillbeacon::Testing {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  // argv[0] is the program's absolute path. The child inherits the environment.
  explicit ChildProcess(const std::vector<std::string>& argv);
  // Closes the child's input, gives it a moment to end, then kills it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of the child's output without its end, or nothing at end of output or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = Scaled(10s));
  // The rest of its output, up to the end or the time-out.
  std::string ReadAll(std::chrono::milliseconds timeout = Scaled(10s));
  void WriteLine(const std::string& line);
  void CloseInput();

  // The exit code, -signal when a signal ended it, or nothing when it still runs at the end.
  std::optional<int> Wait(std::chrono::milliseconds timeout = Scaled(10s));
  // Sends the signal and reaps the child.
  void Kill(int signal);

  pid_t pid() const { return pid_; }

 private:
  // Waits until output comes or the deadline passes, and keeps what came (an end of output marks
  // the child's output ended). False when the deadline passed first.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  bool ended_ = false;
  std::optional<int> status_;
};

struct RunResult {
  int exit_code;  // -1 when it did not end in time (it is then killed)
  std::string output;
};

// Runs a program to its end and collects its standard output.
RunResult Run(const std::vector<std::string>& argv,
              std::chrono::milliseconds timeout = Scaled(20s));

}  // namespace Quillbeacon::Testing
