#include "Platform/Posix/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace Quillbeacon::Platform {
namespace {

// Deeper trees are not made by anything that removes one here.
constexpr int kMaxDepth = 256;

void Note(std::error_code& error, int number) {
  if (!error)
    error = std::error_code(number, std::generic_category());
}

// Removes the entry `name` of the open folder `parent`.
void RemoveEntry(int parent, const char* name, int depth, std::error_code& error) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT)
    return;
  if (errno != EISDIR && errno != EPERM) {
    Note(error, errno);
    return;
  }
  if (depth >= kMaxDepth) {
    Note(error, ELOOP);
    return;
  }
  const int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    Note(error, errno);
    return;
  }
  DIR* listing = fdopendir(folder);
  if (!listing) {
    Note(error, errno);
    close(folder);
    return;
  }
  // Read whole before removing: removing while reading may skip entries.
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..")
      names.push_back(entry_name);
  }
  for (const std::string& entry_name : names)
    RemoveEntry(dirfd(listing), entry_name.c_str(), depth + 1, error);
  closedir(listing);
  if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    Note(error, errno);
}

}  // namespace

bool RemoveTree(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  const std::filesystem::path parent_path = path.parent_path().empty() ? "." : path.parent_path();
  const int parent = open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno != ENOENT)
      Note(error, errno);
    return !error;
  }
  RemoveEntry(parent, name.c_str(), 0, error);
  close(parent);
  return !error;
}

}  // namespace Quillbeacon::Platform
