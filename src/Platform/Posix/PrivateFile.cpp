#include "Platform/Posix/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Quillbeacon::Platform {

FileDescriptor OpenPrivateFile(const char* path, int flags) {
  constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;
  FileDescriptor file;
  do {
    file.Reset(
        ::open(path, flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, kPrivate));
  } while (!file && errno == EINTR);
  if (!file)
    return file;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return FileDescriptor();
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return FileDescriptor();
  }
  // An older file may have been left readable by others. A file of another user that this one
  // may write cannot be narrowed: it is still answered, as open(2) would.
  if ((status.st_mode & 077) != 0)
    ::fchmod(file.get(), kPrivate);
  const int status_flags = ::fcntl(file.get(), F_GETFL);
  if (status_flags == -1 || ::fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) == -1)
    return FileDescriptor();
  return file;
}

bool MakePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), S_IRWXU) != 0 && errno != EEXIST)
      return false;
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    return false;
  // A link or a file in its place, or a folder someone else made (in /tmp anyone can).
  if (!S_ISDIR(info.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    errno = EACCES;
    return false;
  }
  return (info.st_mode & 077) == 0 || ::chmod(folder.c_str(), S_IRWXU) == 0;
}

}  // namespace Quillbeacon::Platform
