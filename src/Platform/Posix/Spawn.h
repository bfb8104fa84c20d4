#pragma once
// The one place where this project starts another program (fork and exec). Everything the
// child needs is prepared before fork; after it the child makes only async-signal-safe calls.
//
// The child gets the caller's environment, a clear signal mask with every signal at its default
// (none ignored, whatever this process blocks or ignores), its standard streams as asked, and no
// other descriptor of this process.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace Quillbeacon::Platform {

struct SpawnOptions {
  // The program, by absolute path: no search path ever sees it.
  std::string program;
  // What the child sees as its own name (argv[0]); empty means the program's path.
  std::string name;
  // The arguments after argv[0].
  std::vector<std::string> arguments;
  // Descriptors that become the child's standard input, output and error; -1 inherits ours.
  // Any of ours may be given, also one whose number another stream or an extra descriptor takes
  // in the child: each is placed from what it was before any was placed.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The folder the child starts in; empty keeps ours. When it cannot be entered, the child
  // starts in the root folder.
  std::string folder;
  // Detached: the child is a grandchild that the system reaps, not ours to wait for.
  bool detached = false;
  // With `detached`: the child leads a session of its own (no terminal's signals reach it).
  bool new_session = false;
  // Descriptors that become the child's descriptors 3, 4, ... in this order (one may be given
  // twice); they are the only others it gets.
  std::vector<int> extra_fds;
  // A signal the child gets when the thread that started it ends (0: none), so that a child
  // tied to us never outlives us. Start such a child from a thread that lives as long as it.
  int parent_death_signal = 0;
};

// Starts the program and answers the child's pid, 0 for a detached child, or -1 with errno set
// when it could not be started (EINVAL for a path that is not absolute, else the error of the
// failing call, exec's included).
pid_t Spawn(const SpawnOptions& options);

// waitpid, resumed after signals; `usage`, when given, receives the child's resource use (wait4).
pid_t WaitForChild(pid_t pid, int& status, int options = 0, rusage* usage = nullptr);

// Waits at most `limit` for the child to end and reaps it: true with its status when it
// ended, false when it still runs (or is not our child, errno set). Woken by the child's end
// where the kernel gives processes descriptors (pidfd_open), else it looks every 10 ms.
bool WaitForChildFor(pid_t pid, int& status, std::chrono::milliseconds limit);

}  // namespace Quillbeacon::Platform
