// A child program for the process tests. Its first argument says what to do:
//   echo         copy standard input to standard output
//   chatty N     write N bytes of "x" in UTF-16LE first, then copy standard input
//   args         write every further argument, each followed by "\n", in UTF-16LE
//   exit N       end with exit code N
//   descriptors  write how many descriptors above 2 are open, in UTF-16LE decimal
//   hang         close standard output and sleep for a minute
//   odd          write three bytes: "A" in UTF-16LE and half of another unit
//   signals F    write its blocked and ignored signals to the file F
//   where F      write its working folder and what its standard streams are to the file F
//   gate F       wait until the file F exists, then create F.passed (exit code 3 when F does not
//                appear within the scaled wait limit)
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Helpers/FolderWatch.h"
#include "Helpers/SignalState.h"
#include "Helpers/WaitScale.h"

namespace {

void WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      std::exit(3);
    done += static_cast<std::size_t>(n);
  }
}

std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

void CopyInput() {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
    WriteAll(std::string(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  const std::string mode = argv[1];
  if (mode == "echo") {
    CopyInput();
  } else if (mode == "chatty") {
    WriteAll(Utf16Le(std::string(static_cast<std::size_t>(std::atoi(argv[2])), 'x')));
    CopyInput();
  } else if (mode == "args") {
    for (int i = 2; i < argc; ++i)
      WriteAll(Utf16Le(std::string(argv[i]) + "\n"));
  } else if (mode == "exit") {
    return std::atoi(argv[2]);
  } else if (mode == "descriptors") {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.')
        continue;
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own)
        ++count;
    }
    ::closedir(dir);
    WriteAll(Utf16Le(std::to_string(count)));
  } else if (mode == "hang") {
    ::close(STDOUT_FILENO);
    ::sleep(60);
  } else if (mode == "odd") {
    WriteAll(std::string("A\0B", 3));
  } else if (mode == "where" && argc > 2) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::ofstream out(argv[2]);
    out << fs::current_path().string();
    for (const char* stream : {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"})
      out << "\n" << fs::read_symlink(stream, error).string();
    out << "\n";
  } else if (mode == "gate" && argc > 2) {
    const std::filesystem::path gate = argv[2];
    if (!Quillbeacon::Testing::AppearsWithin(
            gate, Quillbeacon::Testing::Scaled(std::chrono::seconds(20))))
      return 3;
    std::ofstream(gate.string() + ".passed") << "passed\n";
  } else if (mode == "signals" && argc > 2) {
    return Quillbeacon::Testing::WriteSignalState(argv[2]) ? 0 : 3;
  } else {
    return 2;
  }
  return 0;
}
