// An updater for the maintenance tests, copied into a test's program folder. It appends its
// arguments, one a line, and a line "--" to the file FAKE_UPDATER_RECORD names, then ends with
// the exit code FAKE_UPDATER_EXIT gives (default 0); with FAKE_UPDATER_HANG set it never ends.
// FAKE_UPDATER_PID names a file it writes its process id to first.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  if (const char* pid = std::getenv("FAKE_UPDATER_PID"))
    std::ofstream(pid) << ::getpid() << '\n';
  if (const char* record = std::getenv("FAKE_UPDATER_RECORD")) {
    std::ofstream out(record, std::ios::app);
    for (int i = 1; i < argc; ++i)
      out << argv[i] << '\n';
    out << "--\n";
  }
  if (std::getenv("FAKE_UPDATER_HANG") != nullptr) {
    for (;;)
      ::pause();
  }
  const char* code = std::getenv("FAKE_UPDATER_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
