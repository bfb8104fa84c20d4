#include "LibWin32/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "LibCommon/Clock.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "Platform/Base/Errors.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/Spawn.h"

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

using Platform::FileDescriptor;
using Platform::MakePipe;
using Platform::WaitForChild;

// The program and its arguments as the spawner takes them; raises for text that is not valid.
Platform::SpawnOptions MakeLaunch(const std::wstring& program,
                                  const std::vector<std::wstring>& args) {
  Platform::SpawnOptions launch;
  launch.program = ToUtf8(program);
  for (const std::wstring& arg : args)
    launch.arguments.push_back(ToUtf8(arg));
  return launch;
}

std::uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status))
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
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
                        bool wait, const std::wstring& folder, bool inherit_handles) {
  try {
    Platform::SpawnOptions launch = MakeLaunch(path, arguments);
    launch.folder = ToUtf8(folder);
    launch.detached = !wait;
    FileDescriptor null_device;
    if (!inherit_handles) {
      null_device = FileDescriptor(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null_device) {
        LogFailure(errno);
        return std::nullopt;
      }
      launch.stdin_fd = launch.stdout_fd = launch.stderr_fd = null_device.get();
      launch.new_session = true;
    }
    const pid_t pid = Platform::Spawn(launch);
    if (pid < 0) {
      LogFailure(errno);
      return std::nullopt;
    }
    if (!wait)
      return 0u;
    int status = 0;
    if (WaitForChild(pid, status) < 0) {
      LogFailure(errno);  // how it ended is unknown: no exit code, never a made-up success
      return std::nullopt;
    }
    return ExitCodeOf(status);
  } catch (const Exception&) {
    return std::nullopt;  // an argument that is not valid text; already logged
  }
}

ExitCode CreateProcessWithin(const std::wstring& path, const std::vector<std::wstring>& arguments,
                             std::chrono::milliseconds time_limit, bool* timed_out) {
  if (timed_out != nullptr)
    *timed_out = false;
  Platform::SpawnOptions launch;
  try {
    launch = MakeLaunch(path, arguments);
  } catch (const Exception&) {
    return std::nullopt;  // already logged
  }
  const pid_t pid = Platform::Spawn(launch);
  if (pid < 0) {
    LogFailure(errno);
    return std::nullopt;
  }
  // Readable once the child has ended; without one (an old kernel) the loop looks every slice.
  const FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Clock& clock = GetClock();
  const auto deadline = clock.SteadyNow() + time_limit;
  int status = 0;
  for (;;) {
    const pid_t reaped = WaitForChild(pid, status, WNOHANG);
    if (reaped == pid)
      return ExitCodeOf(status);
    if (reaped < 0) {
      LogFailure(errno);
      ::kill(pid, SIGKILL);  // how it ends is unknown; it must not run on unwatched
      return std::nullopt;
    }
    if (clock.SteadyNow() >= deadline)
      break;
    pollfd descriptor{ended.get(), POLLIN, 0};
    ::poll(&descriptor, ended ? 1 : 0, 100);
  }
  ::kill(pid, SIGKILL);
  WaitForChild(pid, status);
  if (timed_out != nullptr)
    *timed_out = true;
  return std::nullopt;
}

ExitCode CreateProcessWithPipes(const std::wstring& path,
                                const std::vector<std::wstring>& arguments,
                                const std::wstring& input, std::wstring& output,
                                std::chrono::milliseconds time_limit, std::size_t output_limit,
                                bool* cut_short) {
  if (cut_short != nullptr)
    *cut_short = false;
  std::string to_child;
  Platform::SpawnOptions launch;
  try {
    to_child = ToUtf16Le(input);
    launch = MakeLaunch(path, arguments);
  } catch (const Exception&) {
    return std::nullopt;  // already logged
  }

  FileDescriptor child_in, in_write, out_read, child_out, null_err;
  if (!MakePipe(child_in, in_write) || !MakePipe(out_read, child_out)) {
    LogFailure(errno);
    return std::nullopt;
  }
  null_err = FileDescriptor(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  launch.stdin_fd = child_in.get();
  launch.stdout_fd = child_out.get();
  launch.stderr_fd = null_err.get();
  const pid_t pid = Platform::Spawn(launch);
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
        if (from_child.size() > output_limit) {
          from_child.resize(output_limit);
          ::kill(pid, SIGKILL);
          killed = true;
          break;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_read.Close();
      }
    }
  }
  in_write.Close();
  out_read.Close();
  if (cut_short != nullptr)
    *cut_short = killed;

  int status = 0;
  const auto exit_deadline = clock.SteadyNow() + kExitGrace;
  pid_t reaped;
  int wait_error = 0;
  while ((reaped = WaitForChild(pid, status, killed ? 0 : WNOHANG)) == 0) {
    if (clock.SteadyNow() >= exit_deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (reaped < 0)
    wait_error = errno;
  output += FromUtf16LeLenient(from_child);
  if (reaped < 0) {
    LogFailure(wait_error);  // the output stands; how the child ended is unknown
    return std::nullopt;
  }
  return ExitCodeOf(status);
}

}  // namespace Quillbeacon::Win32
