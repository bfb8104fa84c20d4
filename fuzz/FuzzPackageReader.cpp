// Installer packages, read as the program reads them: written to a file and handed to the
// package reader, a child process, and the reader's answer read back. libmsi crashing or
// hanging in the child is a package that could not be read, not a finding; a finding is a
// fault of ours, in handing the package over, bounding the child or reading its answer. The
// same bytes are also read as an answer, whatever a damaged reader might write.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibSystem/InstallerPackage.h"

using namespace Quillbeacon;

namespace {

// The package file, rewritten for every input, in a folder of its own removed at exit.
std::filesystem::path folder;
std::filesystem::path package;

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-package-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    __builtin_trap();
  folder = pattern;
  package = folder / "package.msi";
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream file(package, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file)
      __builtin_trap();
  }
  System::PackageReading reading;
  reading.stream = L"binary.plugin_icon.png";
  reading.stream_limit = 4096;
  try {
    const auto read = System::ReadInstallerPackage(package, reading);
    if (read && read->stream.size() > reading.stream_limit)
      __builtin_trap();
  } catch (const Exception&) {
  }
  std::vector<std::wstring> messages;
  try {
    System::ParsePackageAnswer(FromUtf8Lenient(bytes), messages);
  } catch (const Exception&) {
  }
  return 0;
}
