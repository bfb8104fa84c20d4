#pragma once
// Files and folders for the owner alone (logs, crash reports, databases, lock files, the
// browser's profile): the one way the program makes one. Use OpenPrivateFile and
// MakePrivateFolder, not open(2) with 0600 or mkdir(2) with 0700 and a chmod of your own: the
// mode given is cut by the umask and leaves an existing file's mode as it was, and a link
// planted at the path would carry the open (and the chmod) elsewhere. Platform/System's
// CreatePrivateFolder is MakePrivateFolder with a Windows error.

#include <filesystem>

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
// Async-signal-safe (open, fstat, fcntl, fchmod, close only), so a crash handler may use it.
FileDescriptor OpenPrivateFile(const char* path, int flags);

// Makes `folder` and every missing folder above it (mode 0700). The folder itself must be a
// real folder (not a link) owned by this user, and is made private again when its mode was
// widened. False with errno set: ENOTDIR when something else stands in its place, EACCES when
// another user owns it, else the failing call's.
bool MakePrivateFolder(const std::filesystem::path& folder);

}  // namespace Quillbeacon::Platform
