#include "Platform/Posix/FolderBelow.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace Quillbeacon::Platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

FileDescriptor Walk(int base, const std::filesystem::path& relative,
                    std::vector<std::filesystem::path>* made, std::error_code& error) {
  error.clear();
  if (!IsPlainRelativePath(relative) && !relative.empty()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  FileDescriptor folder(::openat(base, ".", kFolderFlags));
  std::filesystem::path reached;
  for (const std::filesystem::path& name : relative) {
    if (!folder)
      break;
    reached /= name;
    int next = ::openat(folder.get(), name.c_str(), kFolderFlags);
    if (next < 0 && errno == ENOENT && made) {
      if (::mkdirat(folder.get(), name.c_str(), 0777) == 0) {
        made->push_back(reached);
      } else if (errno != EEXIST) {
        error = std::error_code(errno, std::generic_category());
        return {};
      }
      next = ::openat(folder.get(), name.c_str(), kFolderFlags);
    }
    if (next < 0) {
      error = std::error_code(errno, std::generic_category());
      return {};
    }
    folder.Reset(next);
  }
  if (!folder)
    error = std::error_code(errno, std::generic_category());
  return folder;
}

}  // namespace

bool IsPlainRelativePath(const std::filesystem::path& relative) {
  if (relative.empty() || relative.has_root_path())
    return false;
  for (const std::filesystem::path& name : relative) {
    if (name.empty() || name == "." || name == "..")
      return false;
  }
  // "a//b" and "a/" hold an empty name that the loop above does not show.
  const std::string& text = relative.native();
  return text.find("//") == std::string::npos && text.back() != '/';
}

FileDescriptor OpenFolder(const std::filesystem::path& base, std::error_code& error) {
  error.clear();
  FileDescriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder)
    error = std::error_code(errno, std::generic_category());
  return folder;
}

FileDescriptor OpenFolderBelow(int base, const std::filesystem::path& relative,
                               std::error_code& error) {
  return Walk(base, relative, nullptr, error);
}

FileDescriptor MakeFolderBelow(int base, const std::filesystem::path& relative,
                               std::vector<std::filesystem::path>& made, std::error_code& error) {
  return Walk(base, relative, &made, error);
}

}  // namespace Quillbeacon::Platform
