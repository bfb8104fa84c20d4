/*
 * Mounts a tmpfs of the given size on its own TempFolder. Fill writes numbered filler files until
 * the disk reaches the requested free space, and Free deletes them again.
 */
#include "Helpers/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Quillbeacon::Testing {

bool SmallDisk::Mountable() {
  return ::geteuid() == 0;
}

SmallDisk::SmallDisk(std::uint64_t bytes) {
  // For example, 1048576 bytes gives "size=1048576,mode=0700".
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    throw std::runtime_error("cannot mount a small disk: " + std::string(std::strerror(errno)));
  }
}

SmallDisk::~SmallDisk() {
  ::umount2(folder_.path().c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::FreeBytes() const {
  struct statvfs status {};
  if (::statvfs(folder_.path().c_str(), &status) != 0)
    throw std::runtime_error("statvfs failed");
  // Counts the blocks available to this process, each of size f_frsize.
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

void SmallDisk::Fill(std::uint64_t leave) {
  const std::filesystem::path filler = path() / ("filler-" + std::to_string(fillers_++));
  const int file = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0)
    throw std::runtime_error("cannot create the filler");
  const std::vector<char> block(64 * 1024, '\0');
  for (;;) {
    const std::uint64_t free = FreeBytes();
    // With leave set, the loop stops once the free space is at or below it. For example, with
    // 100000 free and leave 40000, it writes min(60000, 65536) = 60000 bytes.
    if (leave > 0 && free <= leave)
      break;
    const std::size_t want =
        leave > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(free - leave, block.size()))
                  : block.size();
    if (::write(file, block.data(), want) < 0) {
      // With leave 0, running out of space is the expected end; any other failure throws.
      if (errno == ENOSPC && leave == 0)
        break;
      ::close(file);
      throw std::runtime_error("cannot write the filler: " + std::string(std::strerror(errno)));
    }
  }
  ::close(file);
}

// Removes filler-0 through filler-(fillers_-1) and resets the count, so later fillers start at 0
// again.
void SmallDisk::Free() {
  for (int i = 0; i < fillers_; ++i)
    std::filesystem::remove(path() / ("filler-" + std::to_string(i)));
  fillers_ = 0;
}

}  // namespace Quillbeacon::Testing
