#pragma once
// Temporary folders and a temporary per-user environment for tests: nothing a test does may
// touch the real home folder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace Quillbeacon::Testing {

// A fresh folder, removed with everything in it at the end. Raises std::runtime_error when no
// folder can be made.
class TempFolder {
 public:
  TempFolder();
  // A fresh folder inside `parent`.
  explicit TempFolder(const std::filesystem::path& parent);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points HOME, the XDG folders and the registry folder at a temporary folder, and leaves the
// desktop's session bus out, for the lifetime of the object, restoring the previous values at
// the end. With `home_name` the home folder is a folder of that name (any bytes, for example
// "J\xc3\xb3zef") inside the temporary one.
class TempEnvironment {
 public:
  TempEnvironment();
  explicit TempEnvironment(const std::string& home_name);
  // The temporary folder inside `parent` (a small disk of the test's, say).
  TempEnvironment(const std::filesystem::path& parent, const std::string& home_name);
  ~TempEnvironment();

  const std::filesystem::path& home() const { return home_; }

  // Sets one more variable for the lifetime of the object.
  void Set(const std::string& name, const std::string& value);
  // Takes a variable away for the lifetime of the object.
  void Unset(const std::string& name);

 private:
  void Save(const std::string& name);

  TempFolder folder_;
  std::filesystem::path home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Reads a whole file as bytes.
std::string ReadFile(const std::filesystem::path& path);
// Writes bytes to a file, replacing it.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace Quillbeacon::Testing
