// ReadyWait PID: waits until the main program that runs as process PID is ready to take a
// hand-over (its ready event is set), so that a companion started afterwards finds it instead
// of starting another one.
//
// Exit code 0 once the program is ready; 1 when process PID ended (or was not there) before it
// was; 2 with a line on standard error for a bad argument or an event that cannot be opened.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "LibPlugin/PluginCommon.h"
#include "Platform/Kernel/Kernel.h"

namespace {

// How long one look at the event waits before the process is looked at again.
constexpr Quillbeacon::Platform::DWORD kLookMilliseconds = 100;

// True once the process has ended; a process that is gone already counts as ended.
bool Ended(int watch) {
  if (watch < 0)
    return true;
  pollfd wanted{watch, POLLIN, 0};
  return ::poll(&wanted, 1, 0) > 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Quillbeacon;
  char* end = nullptr;
  const long pid = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
  if (argc != 2 || *end != '\0' || pid <= 0) {
    std::fputs("usage: ReadyWait PID\n", stderr);
    return 2;
  }
  Platform::HANDLE ready = Platform::CreateEventW(nullptr, true, false, kReadyEventName);
  if (ready == nullptr) {
    std::fprintf(stderr, "ReadyWait: the ready event cannot be opened (error %u)\n",
                 static_cast<unsigned>(Platform::GetLastError()));
    return 2;
  }
  // Woken by the process's end; opened after the event, so an end before it still counts.
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  int status = 1;
  for (;;) {
    // The event first: a program that became ready and ended since was ready.
    if (Platform::WaitForSingleObject(ready, kLookMilliseconds) == Platform::WAIT_OBJECT_0) {
      status = 0;
      break;
    }
    if (Ended(watch))
      break;
  }
  if (watch >= 0)
    ::close(watch);
  Platform::CloseHandle(ready);
  return status;
}
