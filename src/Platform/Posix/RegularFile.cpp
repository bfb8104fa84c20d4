#include "Platform/Posix/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace Quillbeacon::Platform {

FileDescriptor OpenRegularFile(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file)
    return file;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return FileDescriptor();
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return FileDescriptor();
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags == -1 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
    return FileDescriptor();
  return file;
}

FileReadResult ReadRegularFile(const std::filesystem::path& path, std::size_t limit,
                               std::string& bytes) {
  bytes.clear();
  const FileDescriptor file = OpenRegularFile(path);
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR)
      return FileReadResult::kMissing;
    return errno == EINVAL ? FileReadResult::kNotRegular : FileReadResult::kFailed;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    return FileReadResult::kFailed;
  if (static_cast<std::uintmax_t>(status.st_size) > limit)
    return FileReadResult::kTooLarge;
  std::string read;
  read.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const std::size_t wanted = std::min(sizeof buffer, limit + 1 - read.size());
    const ssize_t n = ::read(file.get(), buffer, wanted);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return FileReadResult::kFailed;
    if (n == 0)
      break;
    read.append(buffer, static_cast<std::size_t>(n));
    if (read.size() > limit)
      return FileReadResult::kTooLarge;
  }
  bytes = std::move(read);
  return FileReadResult::kRead;
}

}  // namespace Quillbeacon::Platform
