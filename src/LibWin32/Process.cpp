#include "LibWin32/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "LibCommon/Clock.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "Platform/Errors/Errors.h"

namespace Quillbeacon::Win32 {
namespace {

using namespace std::chrono_literals;

// How long a child that has closed its output may take to exit before it is killed.
constexpr auto kExitGrace = 5s;

// Logs the failure the way every raise is logged; the process functions swallow it.
void LogFailure(int error_number) {
  Platform::SetLastErrorFromErrno(error_number);
  try {
    Raise(WindowsError::FromLastError(L""));
  } catch (const Exception&) {
  }
}

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Close();
    fd_ = other.Release();
    return *this;
  }
  ~Descriptor() { Close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool MakePipe(Descriptor& read_end, Descriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  read_end = Descriptor(fds[0]);
  write_end = Descriptor(fds[1]);
  return true;
}

// What the child needs, prepared before fork: after it only async-signal-safe calls are made.
struct Launch {
  std::string path;
  std::vector<std::string> arguments;  // argv[0] first
  std::vector<char*> argv;
  int stdin_fd = -1;   // -1: inherit
  int stdout_fd = -1;  // -1: inherit
  int stderr_fd = -1;  // -1: inherit
  bool detached = false;

  Launch(const std::wstring& program, const std::vector<std::wstring>& args)
      : path(ToUtf8(program)) {
    arguments.push_back(path);
    for (const std::wstring& arg : args)
      arguments.push_back(ToUtf8(arg));
    for (std::string& arg : arguments)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
  }
};

[[noreturn]] void ReportAndExit(int error_pipe) {
  const int error_number = errno;
  [[maybe_unused]] ssize_t ignored = ::write(error_pipe, &error_number, sizeof error_number);
  ::_exit(127);
}

// Runs in the child after fork.
[[noreturn]] void ExecChild(const Launch& launch, int error_pipe) {
  if (launch.stdin_fd >= 0 && ::dup2(launch.stdin_fd, STDIN_FILENO) < 0)
    ReportAndExit(error_pipe);
  if (launch.stdout_fd >= 0 && ::dup2(launch.stdout_fd, STDOUT_FILENO) < 0) {
    ReportAndExit(error_pipe);
  }
  if (launch.stderr_fd >= 0 && ::dup2(launch.stderr_fd, STDERR_FILENO) < 0) {
    ReportAndExit(error_pipe);
  }
  // Nothing of ours reaches the child but its standard streams.
  if (error_pipe > 3)
    ::close_range(3, static_cast<unsigned>(error_pipe) - 1, 0);
  ::close_range(static_cast<unsigned>(error_pipe) + 1, ~0U, 0);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execv(launch.path.c_str(), launch.argv.data());
  ReportAndExit(error_pipe);
}

pid_t WaitFor(pid_t pid, int& status, int options = 0) {
  pid_t result;
  do {
    result = ::waitpid(pid, &status, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

std::uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status))
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
}

// Starts the child and answers its pid (0 for a detached child, which the system reaps), or -1
// with errno set when the program could not be started.
pid_t Spawn(const Launch& launch) {
  if (launch.path.empty() || launch.path.front() != '/') {
    errno = EINVAL;  // only absolute paths: no search path, no working-folder surprises
    return -1;
  }
  Descriptor error_read, error_write;
  if (!MakePipe(error_read, error_write))
    return -1;

  const pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    if (launch.detached) {
      // Hand the grandchild to the system: the middle process ends at once.
      const pid_t grandchild = ::fork();
      if (grandchild < 0)
        ReportAndExit(error_write.get());
      if (grandchild > 0)
        ::_exit(0);
    }
    ExecChild(launch, error_write.get());
  }
  error_write.Close();
  int status = 0;
  if (launch.detached)
    WaitFor(pid, status);

  // The pipe closes on a successful exec; otherwise the child sends its errno.
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    if (!launch.detached)
      WaitFor(pid, status);
    errno = child_error;
    return -1;
  }
  return launch.detached ? 0 : pid;
}

// Writes to a pipe whose reader may be gone without the process receiving SIGPIPE.
ssize_t WriteQuietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal, previous;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const ssize_t written = ::write(fd, data, size);
  const int saved = errno;
  if (written < 0 && saved == EPIPE) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

}  // namespace

ExitCode CreateProcessW(const std::wstring& path, const std::vector<std::wstring>& arguments,
                        bool wait) {
  try {
    Launch launch(path, arguments);
    launch.detached = !wait;
    const pid_t pid = Spawn(launch);
    if (pid < 0) {
      LogFailure(errno);
      return std::nullopt;
    }
    if (!wait)
      return 0u;
    int status = 0;
    if (WaitFor(pid, status) < 0)
      return 0u;
    return ExitCodeOf(status);
  } catch (const Exception&) {
    return std::nullopt;  // an argument that is not valid text; already logged
  }
}

ExitCode CreateProcessWithPipes(const std::wstring& path,
                                const std::vector<std::wstring>& arguments,
                                const std::wstring& input, std::wstring& output,
                                std::chrono::milliseconds time_limit) {
  std::string to_child;
  std::optional<Launch> launch;
  try {
    to_child = ToUtf16Le(input);
    launch.emplace(path, arguments);
  } catch (const Exception&) {
    return std::nullopt;  // already logged
  }

  Descriptor child_in, in_write, out_read, child_out, null_err;
  if (!MakePipe(child_in, in_write) || !MakePipe(out_read, child_out)) {
    LogFailure(errno);
    return std::nullopt;
  }
  null_err = Descriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  launch->stdin_fd = child_in.get();
  launch->stdout_fd = child_out.get();
  launch->stderr_fd = null_err.get();
  const pid_t pid = Spawn(*launch);
  if (pid < 0) {
    LogFailure(errno);
    return std::nullopt;
  }
  child_in.Close();
  child_out.Close();
  null_err.Close();
  ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  if (to_child.empty())
    in_write.Close();

  // Write and read together, so a child that answers before it has read everything cannot
  // block on a full pipe while we block writing to it.
  Clock& clock = GetClock();
  const auto deadline = clock.SteadyNow() + time_limit;
  std::string from_child;
  std::size_t written = 0;
  bool killed = false;
  char buffer[10240];
  while (out_read) {
    const auto now = clock.SteadyNow();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {in_write.get(), POLLOUT, 0}};
    const nfds_t count = in_write ? 2 : 1;
    const auto slice = std::min<std::chrono::milliseconds>(
        100ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
    if (::poll(fds, count, static_cast<int>(slice.count())) < 0 && errno != EINTR) {
      LogFailure(errno);
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (in_write && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n =
          WriteQuietly(in_write.get(), to_child.data() + written, to_child.size() - written);
      if (n > 0)
        written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == to_child.size()) {
        in_write.Close();  // all written, or the child stopped reading: it sees end of input
      }
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
      if (n > 0) {
        from_child.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_read.Close();
      }
    }
  }
  in_write.Close();
  out_read.Close();

  int status = 0;
  const auto exit_deadline = clock.SteadyNow() + kExitGrace;
  pid_t reaped;
  while ((reaped = WaitFor(pid, status, killed ? 0 : WNOHANG)) == 0) {
    if (clock.SteadyNow() >= exit_deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    std::this_thread::sleep_for(10ms);
  }
  output += FromUtf16LeLenient(from_child);
  if (reaped < 0)
    return 0u;
  return ExitCodeOf(status);
}

}  // namespace Quillbeacon::Win32
