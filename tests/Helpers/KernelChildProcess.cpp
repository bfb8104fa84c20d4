/*
 * Starts a program with its standard input and output on pipes, reads its output line by line or
 * all at once within deadlines, and reaps it. The exit status is kept once it is known. The
 * destructor closes the input, waits, and kills the child only if it has not ended by then.
 */
#include "Helpers/KernelChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Helpers/ProcessWait.h"
#include "Helpers/WaitScale.h"

namespace Quillbeacon::Testing {

namespace {

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps the pipe ends out of the program; the copies dup2 makes on 0 and 1 do not
  // carry the flag, so they survive execv.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
}

ChildProcess::~ChildProcess() {
  CloseInput();
  // Closing the input first lets a child that reads to end of file finish on its own before
  // SIGKILL.
  if (!Wait(Scaled(2s)))
    Kill(SIGKILL);
  if (output_ >= 0)
    ::close(output_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    // ReadSome returns false on timeout, so a partial line stays buffered for a later call or for
    // ReadAll.
    if (ended_ || !ReadSome(deadline))
      return std::nullopt;
  }
}

bool ChildProcess::ReadSome(Clock::time_point deadline) {
  while (true) {
    pollfd wanted{output_, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, Remaining(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    char chunk[512];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    // A read error is treated like end of file: either way ended_ stops any further reading.
    if (got <= 0) {
      ended_ = true;
    } else {
      buffered_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
}

std::string ChildProcess::ReadAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ended_ && Remaining(deadline) > 0 && ReadSome(deadline)) {
  }
  std::string all;
  all.swap(buffered_);
  return all;
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  if (input_ >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(input_, text.data(), text.size());
  }
}

void ChildProcess::CloseInput() {
  if (input_ >= 0)
    ::close(input_);
  input_ = -1;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // The child can be reaped only once, so later calls return the stored status.
  if (status_)
    return status_;
  const std::optional<int> status = ReapWithin(pid_, timeout);
  if (!status)
    return std::nullopt;
  // A child ended by a signal gives the signal negated, e.g. -9 for SIGKILL.
  status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
  return status_;
}

void ChildProcess::Kill(int signal) {
  if (status_)
    return;
  ::kill(pid_, signal);
  Wait(Scaled(10s));
}

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildProcess child(argv);
  child.CloseInput();
  const auto deadline = Clock::now() + timeout;
  std::string output = child.ReadAll(timeout);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // At least 100 ms is left for reaping even if reading used the whole timeout; -1 stands for a
  // child that has not exited.
  const auto code = child.Wait(std::max(left, std::chrono::milliseconds(100)));
  return {code.value_or(-1), output};
}

}  // namespace Quillbeacon::Testing
