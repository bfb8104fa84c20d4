#include "Platform/Posix/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/FolderBelow.h"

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

bool RemoveTreeAt(int base, const std::filesystem::path& relative, std::error_code& error) {
  error.clear();
  if (!IsPlainRelativePath(relative)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  FileDescriptor parent = OpenFolderBelow(base, relative.parent_path(), error);
  if (!parent) {
    if (error == std::errc::no_such_file_or_directory)
      error.clear();
    return !error;
  }
  RemoveEntry(parent.get(), relative.filename().c_str(), 0, error);
  return !error;
}

bool RemoveTree(const std::filesystem::path& base, const std::filesystem::path& relative,
                std::error_code& error) {
  if (!IsPlainRelativePath(relative)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  FileDescriptor folder = OpenFolder(base, error);
  if (!folder) {
    if (error == std::errc::no_such_file_or_directory)
      error.clear();
    return !error;
  }
  return RemoveTreeAt(folder.get(), relative, error);
}

}  // namespace Quillbeacon::Platform
