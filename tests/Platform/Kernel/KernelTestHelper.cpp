// The second process of the kernel-object tests. Each command reports on standard output and
// then, where it holds something, waits for a line or the end of standard input.
//
//   hold-mutex NAME           takes the mutex (1000 ms), prints "taken" or "busy", waits, releases
//   wait-mutex NAME MS        exit 0 when taken within MS, 1 on time-out, 2 on failure
//   set-event NAME            sets the event, prints "set", waits; a line "reset" resets it and
//                             prints "reset"
//   wait-event NAME MS        exit 0 when the event is set within MS, 1 on time-out, 2 on failure

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "Platform/Kernel/Kernel.h"

using namespace Quillbeacon::Platform;

namespace {

std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

void Say(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive a test that lost track of us.
  ::alarm(60);
  if (argc < 3)
    return 3;
  const std::string command = argv[1];
  const std::wstring name = Wide(argv[2]);
  const DWORD milliseconds = argc > 3 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 0;

  if (command == "hold-mutex") {
    HANDLE mutex = CreateMutexW(nullptr, false, name.c_str());
    if (!mutex)
      return 2;
    const DWORD result = WaitForSingleObject(mutex, 1000);
    Say(result == WAIT_OBJECT_0 ? "taken" : "busy");
    std::string line;
    std::getline(std::cin, line);
    if (result == WAIT_OBJECT_0)
      ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
  }
  if (command == "wait-mutex" || command == "wait-event") {
    HANDLE object = command == "wait-mutex" ? CreateMutexW(nullptr, false, name.c_str())
                                            : CreateEventW(nullptr, true, false, name.c_str());
    if (!object)
      return 2;
    const DWORD result = WaitForSingleObject(object, milliseconds);
    return result == WAIT_OBJECT_0 ? 0 : result == WAIT_TIMEOUT ? 1 : 2;
  }
  if (command == "set-event") {
    HANDLE event = CreateEventW(nullptr, true, false, name.c_str());
    if (!event || !SetEvent(event))
      return 2;
    Say("set");
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "reset") {
        if (!ResetEvent(event))
          return 2;
        Say("reset");
      }
    }
    CloseHandle(event);
    return 0;
  }
  return 3;
}
