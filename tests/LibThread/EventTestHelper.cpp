// The second process of the named-event tests. Each command reports on standard output and
// then, where it holds something, waits for the end of standard input.
//
//   set-event NAME            sets the event through Event, prints "set", waits
//   wait-event NAME MS        exit 0 when the event is set within MS, 1 on time-out, 2 on failure
//   sync-event NAME           Event::Sync on the named event, then prints "signalled"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "LibThread/Event.h"
#include "Platform/Kernel/Kernel.h"

using namespace Quillbeacon;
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

  if (command == "set-event") {
    Event event(name.c_str(), false);
    event.Set();
    Say("set");
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (command == "wait-event") {
    // The kernel's own wait: Event has none with a time limit.
    const DWORD milliseconds =
        argc > 3 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 0;
    HANDLE event = CreateEventW(nullptr, true, false, name.c_str());
    if (!event)
      return 2;
    const DWORD result = WaitForSingleObject(event, milliseconds);
    CloseHandle(event);
    return result == WAIT_OBJECT_0 ? 0 : result == WAIT_TIMEOUT ? 1 : 2;
  }
  if (command == "sync-event") {
    Event event(name.c_str(), false);
    Say("waiting");
    event.Sync();
    Say("signalled");
    return 0;
  }
  return 3;
}
