#include "Platform/Posix/FileDescriptor.h"

#include <fcntl.h>

namespace Quillbeacon::Platform {

bool MakePipe(FileDescriptor& read_end, FileDescriptor& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  read_end = FileDescriptor(fds[0]);
  write_end = FileDescriptor(fds[1]);
  return true;
}

}  // namespace Quillbeacon::Platform
