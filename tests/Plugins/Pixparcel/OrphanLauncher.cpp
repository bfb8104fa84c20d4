// Starts a program and ends before that program runs, so the program starts as an orphan:
//   OrphanLauncher <program> [arguments...]
// Writes the program's process id on standard output first.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  const pid_t launcher = ::getpid();
  const pid_t child = ::fork();
  if (child < 0)
    return 1;
  if (child == 0) {
    // Runs the program only once the launcher has gone (bounded, in case it never does).
    for (int i = 0; i < 500 && ::getppid() == launcher; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::execv(argv[1], argv + 1);
    ::_exit(127);
  }
  std::printf("%d\n", static_cast<int>(child));
  std::fflush(stdout);
  return 0;
}
