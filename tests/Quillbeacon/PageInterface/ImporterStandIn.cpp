// A stand-in for the contact importer, run where the client filter looks for it. What it does
// is the first word of the file "importer-mode" in the folder it is run from (argv[0]'s):
//   echo    write "<argument>:" and then its standard input back, in UTF-16LE
//   flood   write "x" in UTF-16LE without end
//   hang    read its input, write a first "[" and then sleep for a minute
//   gate    write "start <argument>" to the file "runs" there ("overlap" first when another
//           run holds the lock of that file), wait until a file "release" is there, write
//           "end <argument>", and answer ["<argument>"]
//   other   write nothing
#include <sys/file.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Helpers/FolderWatch.h"
#include "Helpers/WaitScale.h"

namespace {

bool WriteAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string ReadInput() {
  std::string input;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
    input.append(buffer, static_cast<std::size_t>(n));
  return input;
}

}  // namespace

// One run that others must not overlap: it holds the lock of the runs file until released.
void Gate(const std::filesystem::path& folder, const std::string& argument) {
  const int lock = ::open((folder / "runs.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  std::ofstream runs(folder / "runs", std::ios::app);
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0)
    runs << "overlap\n";
  runs << "start " << argument << "\n" << std::flush;
  Quillbeacon::Testing::AppearsWithin(folder / "release",
                                      Quillbeacon::Testing::Scaled(std::chrono::minutes(1)));
  runs << "end " << argument << "\n" << std::flush;
  WriteAll(Utf16Le("[\"" + argument + "\"]"));
}

int main(int argc, char** argv) {
  const std::filesystem::path folder = std::filesystem::path(argv[0]).parent_path();
  std::string which;
  std::ifstream(folder / "importer-mode") >> which;
  if (which == "echo") {
    const std::string input = ReadInput();
    WriteAll(Utf16Le(std::string(argc > 1 ? argv[1] : "") + ":") + input);
  } else if (which == "flood") {
    const std::string chunk = Utf16Le(std::string(4096, 'x'));
    while (WriteAll(chunk)) {
    }
  } else if (which == "hang") {
    ReadInput();
    WriteAll(Utf16Le("["));
    ::sleep(60);
  } else if (which == "gate") {
    ReadInput();
    Gate(folder, argc > 1 ? argv[1] : "");
  }
  return 0;
}
