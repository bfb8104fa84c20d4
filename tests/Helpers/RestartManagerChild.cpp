// A child program for the Restart Manager tests: RmTestChild <mode> <pid-file> [file]
//   hold      keeps <file> open
//   map       maps <file> into memory and closes its descriptor
//   idle      holds nothing
//   stubborn  holds nothing and ignores SIGTERM
//   signals   holds nothing; first writes its blocked and ignored signals to <pid-file>.signals
// Once ready it writes its process id to <pid-file> (complete, by renaming). It ends by itself
// after a minute (scaled like the tests' waits), so a test that fails cannot leave it behind
// for long.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "Helpers/SignalState.h"
#include "Helpers/WaitScale.h"

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  const std::string mode = argv[1];
  const std::string pid_file = argv[2];
  if (mode == "hold" || mode == "map") {
    if (argc < 4)
      return 2;
    const int file = ::open(argv[3], O_RDONLY);
    if (file < 0)
      return 3;
    if (mode == "map") {
      if (::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, file, 0) == MAP_FAILED)
        return 4;
      ::close(file);
    }
  } else if (mode == "stubborn") {
    std::signal(SIGTERM, SIG_IGN);
  } else if (mode == "signals") {
    if (!Quillbeacon::Testing::WriteSignalState(pid_file + ".signals"))
      return 3;
  } else if (mode != "idle") {
    return 2;
  }
  const std::string temporary = pid_file + ".tmp";
  if (FILE* out = std::fopen(temporary.c_str(), "w")) {
    std::fprintf(out, "%d", static_cast<int>(::getpid()));
    std::fclose(out);
    std::rename(temporary.c_str(), pid_file.c_str());
  }
  // Until it is ended; bounded, so that a test that dies leaves no process behind for long.
  std::this_thread::sleep_for(Quillbeacon::Testing::Scaled(std::chrono::minutes(1)));
  return 0;
}
