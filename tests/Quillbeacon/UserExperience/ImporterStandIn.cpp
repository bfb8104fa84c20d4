// A stand-in for the contact importer, run where the client filter looks for it. What it does
// is the first word of the file "importer-mode" in the folder it is run from (argv[0]'s):
//   echo    write "<argument>:" and then its standard input back, in UTF-16LE
//   flood   write "x" in UTF-16LE without end
//   hang    read its input, write a first "[" and then sleep for a minute
//   other   write nothing
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

int main(int argc, char** argv) {
  std::string which;
  std::ifstream(std::filesystem::path(argv[0]).parent_path() / "importer-mode") >> which;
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
  }
  return 0;
}
