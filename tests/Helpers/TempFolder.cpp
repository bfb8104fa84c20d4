/*
 * Makes a unique folder with mkdtemp and removes it recursively on destruction. TempEnvironment
 * owns one such folder and points the user's variables at paths under it. Before its first change
 * to any variable it saves that variable's value, then restores all saved values on destruction.
 */
#include "Helpers/TempFolder.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace Quillbeacon::Testing {

TempFolder::TempFolder() : TempFolder(std::filesystem::temp_directory_path()) {}

TempFolder::TempFolder(const std::filesystem::path& parent) {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
  // std::string.
  std::string pattern = (parent / "quillbeacon-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Uses the error_code overload so that cleanup failures neither throw nor escape the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

TempEnvironment::TempEnvironment() : TempEnvironment(std::string()) {}

TempEnvironment::TempEnvironment(const std::string& home_name)
    : TempEnvironment(std::filesystem::temp_directory_path(), home_name) {}

TempEnvironment::TempEnvironment(const std::filesystem::path& parent, const std::string& home_name)
    : folder_(parent), home_(home_name.empty() ? folder_.path() : folder_.path() / home_name) {
  const auto& root = home_;
  Set("HOME", root.string());
  Set("XDG_CONFIG_HOME", (root / ".config").string());
  Set("XDG_DATA_HOME", (root / ".local/share").string());
  Set("XDG_CACHE_HOME", (root / ".cache").string());
  Set("XDG_RUNTIME_DIR", (root / "run").string());
  Set("QUILLBEACON_REGISTRY_DIR", (root / "registry").string());
  // No browser unless a test starts one itself: the program then runs without its pages.
  Set("QUILLBEACON_CHROMIUM", (root / "no-chromium").string());
  Unset("DBUS_SESSION_BUS_ADDRESS");  // no desktop's bus: a test starts its own (DbusDaemon.h)
  // The runtime folder is created and restricted to its owner.
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
}

TempEnvironment::~TempEnvironment() {
  // Each variable gets back the value it had before its first Set or Unset, or is removed if it
  // had none.
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void TempEnvironment::Save(const std::string& name) {
  // Only the first value is saved, so setting a variable twice still restores the original.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
}

void TempEnvironment::Set(const std::string& name, const std::string& value) {
  Save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void TempEnvironment::Unset(const std::string& name) {
  Save(name);
  ::unsetenv(name.c_str());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
}

}  // namespace Quillbeacon::Testing
