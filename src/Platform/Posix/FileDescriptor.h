#pragma once
// The one owner of a POSIX file descriptor: closes it when it goes, moves but never copies.

#include <unistd.h>

#include <utility>

namespace Quillbeacon::Platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }
  // Closes now and answers what close(2) answered (0 when none is held), so that a failed
  // close of a file written is seen.
  int Close() {
    const int fd = Release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

// A pipe whose both ends close on exec. False with errno set when it cannot be made.
bool MakePipe(FileDescriptor& read_end, FileDescriptor& write_end);

}  // namespace Quillbeacon::Platform
