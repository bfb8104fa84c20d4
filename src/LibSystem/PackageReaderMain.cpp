// PackageReader PACKAGE STREAM LIMIT: reads an installer package for the program, which never
// opens one itself, and writes the answer (LibSystem/InstallerPackage.h) to standard output as
// UTF-16LE: the package's properties and host tables, and the streams named STREAM (none when
// it is empty) when they take no more than LIMIT bytes together.
//
// Exit code 0 once the answer is written; 1 when it could not be; 2 for other arguments.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "LibCommon/Unicode.h"
#include "LibSystem/InstallerPackage.h"
#include "Platform/Installer/Installer.h"

namespace {

// What libmsi says about one odd file is a line or two; more says nothing new.
constexpr std::size_t kMaxMessages = 64;

bool WriteAll(const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Quillbeacon;
  std::size_t limit = 0;
  if (argc != 4)
    return 2;
  const char* const limit_end = argv[3] + std::strlen(argv[3]);
  const auto [end, error] = std::from_chars(argv[3], limit_end, limit);
  if (error != std::errc() || end != limit_end)
    return 2;
  std::vector<std::wstring> messages;
  Platform::SetInstallerMessageHandler([&messages](const std::wstring& message) {
    if (messages.size() < kMaxMessages)
      messages.push_back(message);
  });
  try {
    const auto package = System::ReadInstallerPackageInProcess(argv[1], FromUtf8(argv[2]), limit);
    return WriteAll(ToUtf16Le(System::FormatPackageAnswer(package, messages))) ? 0 : 1;
  } catch (const std::exception&) {
    return 1;
  }
}
