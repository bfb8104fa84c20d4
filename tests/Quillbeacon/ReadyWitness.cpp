// A stand-in for the browser of the program tests. As it starts it notes whether the program's
// ready event is set already: "set" or "unset" in the file READY_WITNESS_RECORD names (written
// whole under another name first, then renamed). Then it ends, as a browser that failed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Platform/Kernel/Kernel.h"

int main() {
  using namespace Quillbeacon::Platform;
  HANDLE ready = CreateEventW(nullptr, true, false, L"Local\\QuillbeaconReady");
  const bool set = ready != nullptr && WaitForSingleObject(ready, 0) == WAIT_OBJECT_0;
  if (ready != nullptr)
    CloseHandle(ready);
  if (const char* record = std::getenv("READY_WITNESS_RECORD")) {
    const std::string partial = std::string(record) + ".partial";
    std::ofstream(partial) << (set ? "set" : "unset");
    std::rename(partial.c_str(), record);
  }
  return 1;
}
