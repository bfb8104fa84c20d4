#include "Platform/Posix/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Posix/FileDescriptor.h"

extern char** environ;

namespace Quillbeacon::Platform {
namespace {

[[noreturn]] void ReportAndExit(int error_pipe) {
  const int error_number = errno;
  [[maybe_unused]] ssize_t ignored = ::write(error_pipe, &error_number, sizeof error_number);
  ::_exit(127);
}

// Runs in the child after fork.
[[noreturn]] void ExecChild(const SpawnOptions& options, char* const* argv, int error_pipe,
                            pid_t parent) {
  if (options.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0)
      ReportAndExit(error_pipe);
    if (::getppid() != parent)
      ::_exit(127);  // the parent is already gone
  }
  // Every source goes up above the error pipe first, so that placing one descriptor cannot
  // overwrite the source of another that is still to be placed: a standard stream may come
  // from a descriptor that another standard stream or an extra one takes. The error pipe lies
  // above the places.
  const int standard[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  const std::size_t places = 3 + options.extra_fds.size();
  int lifted[3 + 16];
  for (std::size_t place = 0; place < places; ++place) {
    const int source = place < 3 ? standard[place] : options.extra_fds[place - 3];
    lifted[place] = -1;
    if (place < 3 && source < 0)
      continue;  // inherited as it is
    lifted[place] = ::fcntl(source, F_DUPFD, error_pipe + 1);
    if (lifted[place] < 0)
      ReportAndExit(error_pipe);
  }
  for (std::size_t place = 0; place < places; ++place) {
    if (lifted[place] >= 0 && ::dup2(lifted[place], static_cast<int>(place)) < 0)
      ReportAndExit(error_pipe);
  }
  if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0 && ::chdir("/") != 0)
    ReportAndExit(error_pipe);
  // Nothing of ours reaches the child but its standard streams; the error pipe closes on exec.
  const int first_closed = static_cast<int>(places);
  if (error_pipe > first_closed)
    ::close_range(static_cast<unsigned>(first_closed), static_cast<unsigned>(error_pipe) - 1, 0);
  ::close_range(static_cast<unsigned>(error_pipe) + 1, ~0U, 0);
  // A signal ignored here would stay ignored across exec (a SIGTERM the child never sees), and
  // a handler of ours must not run in the child: every disposition goes back to its default
  // while all signals are still blocked, then none is.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP)
      ::sigaction(signal_number, &default_action, nullptr);  // the C library's own refuse: fine
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(options.program.c_str(), argv, environ);
  ReportAndExit(error_pipe);
}

}  // namespace

pid_t WaitForChild(pid_t pid, int& status, int options, rusage* usage) {
  pid_t result;
  do {
    result = ::wait4(pid, &status, options, usage);
  } while (result < 0 && errno == EINTR);
  return result;
}

bool WaitForChildFor(pid_t pid, int& status, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The process's descriptor becomes readable when it ends; without one (an old kernel) the
  // wait looks again every few milliseconds.
  FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t ended = WaitForChild(pid, status, WNOHANG);
    if (ended == pid)
      return true;
    if (ended < 0)
      return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    if (process) {
      pollfd end{process.get(), POLLIN, 0};
      const int ready = ::poll(&end, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR)
        return false;
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 10) * 1000));
    }
  }
}

pid_t Spawn(const SpawnOptions& options) {
  if (options.program.empty() || options.program.front() != '/') {
    errno = EINVAL;  // only absolute paths: no search path, no working-folder surprises
    return -1;
  }
  std::vector<std::string> arguments;
  arguments.reserve(options.arguments.size() + 1);
  arguments.push_back(options.name.empty() ? options.program : options.name);
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);

  if (options.extra_fds.size() > 16) {
    errno = EINVAL;
    return -1;
  }
  FileDescriptor error_read, error_write;
  if (!MakePipe(error_read, error_write))
    return -1;
  // The child's extra descriptors take the places from 3 on: the error pipe stays above them.
  const int lowest = static_cast<int>(3 + options.extra_fds.size());
  if (error_write.get() < lowest) {
    error_write.Reset(::fcntl(error_write.get(), F_DUPFD_CLOEXEC, lowest));
    if (!error_write)
      return -1;
  }
  const pid_t parent = ::getpid();

  // No signal is taken between fork and exec, so no handler of ours ever runs in the child.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid != 0) {
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = fork_error;
  }
  if (pid < 0)
    return -1;
  if (pid == 0) {
    if (options.detached) {
      // Hand the grandchild to the system: the middle process ends at once.
      if (options.new_session)
        ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild < 0)
        ReportAndExit(error_write.get());
      if (grandchild > 0)
        ::_exit(0);
    }
    ExecChild(options, argv.data(), error_write.get(), parent);
  }
  error_write.Close();
  int status = 0;
  if (options.detached)
    WaitForChild(pid, status);

  // The pipe closes on a successful exec; otherwise the child sends its errno.
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    if (!options.detached)
      WaitForChild(pid, status);
    errno = child_error;
    return -1;
  }
  return options.detached ? 0 : pid;
}

}  // namespace Quillbeacon::Platform
