#pragma once
// A file for the owner alone (logs, crash reports, databases, lock files): the one way the
// program creates or opens one. Use OpenPrivateFile, not open(2) with 0600 and a chmod of your
// own: the mode given to open(2) is cut by the umask and leaves an existing file's mode as it
// was, and a link planted at the path would carry the open (and the chmod) elsewhere.
//
// Async-signal-safe (open, fstat, fcntl, fchmod, close only), so a crash handler may use it.

#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon::Platform {

// Opens `path`, creating it when missing, with `flags` (the access mode and any of O_APPEND,
// O_TRUNC, O_EXCL) on top of O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY. A new file is made
// 0600 whatever the umask; an existing one with group or other access loses that access (where
// the owner may change it: a writable file of another user is opened as it is). The open never
// waits (a fifo at the path is refused, not waited on) and the descriptor is
// blocking. An invalid descriptor with errno set when it cannot be opened: ELOOP for a link at
// the path, EINVAL for anything that is not a regular file (ENXIO for a fifo without a reader
// opened for writing alone).
FileDescriptor OpenPrivateFile(const char* path, int flags);

}  // namespace Quillbeacon::Platform
