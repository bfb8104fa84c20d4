// Starts a program and ends before that program runs, so the program starts as an orphan:
//   OrphanLauncher <program> [arguments...]
// Writes the program's process id on standard output first.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "Helpers/WaitScale.h"

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  const pid_t launcher = ::getpid();
  const pid_t child = ::fork();
  if (child < 0)
    return 1;
  if (child == 0) {
    // Runs the program only once the launcher has gone: its pidfd is readable once it has
    // ended and its children have a new parent (bounded, in case it never ends).
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, launcher, 0));
    if (watch >= 0) {
      pollfd ended{watch, POLLIN, 0};
      ::poll(&ended, 1,
             static_cast<int>(Quillbeacon::Testing::Scaled(std::chrono::seconds(20)).count()));
    }
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  std::printf("%d\n", static_cast<int>(child));
  std::fflush(stdout);
  return 0;
}
