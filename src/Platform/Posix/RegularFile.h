#pragma once
// Opening and reading a file that must be a regular file, whatever stands at its path. A fifo
// without a writer or a device can block a plain open(2) (and so an ifstream or dlopen) for
// ever; here the open does not wait (O_NONBLOCK), the type is checked on the descriptor opened,
// not on the path, and only then is the descriptor made blocking again. Links are followed.

#include <cstddef>
#include <filesystem>
#include <string>

#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon::Platform {

// The regular file `path` names, open for reading (close on exec). An invalid descriptor when
// it cannot be opened (errno as open(2) set it) or is no regular file (errno EINVAL).
FileDescriptor OpenRegularFile(const std::filesystem::path& path);

enum class FileReadResult {
  kRead,        // `bytes` holds the whole file
  kMissing,     // nothing there (ENOENT, ENOTDIR)
  kNotRegular,  // a folder, fifo, device or socket
  kTooLarge,    // more than `limit` bytes
  kFailed,      // could not be opened or read (errno says why)
};

// The whole regular file, when it holds at most `limit` bytes. Reads at most `limit` + 1 bytes
// whatever the file's size says or becomes meanwhile. `bytes` is left empty unless kRead.
FileReadResult ReadRegularFile(const std::filesystem::path& path, std::size_t limit,
                               std::string& bytes);

}  // namespace Quillbeacon::Platform
