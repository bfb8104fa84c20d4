#pragma once
// Folders reached from a base folder one name at a time, never through a symbolic link: each
// name is opened with openat(O_NOFOLLOW | O_DIRECTORY) relative to the folder before it, so a
// link anywhere below the base, also one put there while the walk runs, fails the walk instead
// of leading out of the base. The base itself is opened by its path as it is: the caller trusts
// it (the user's data folder may well be a link).
//
// `relative` is a relative path of plain names: an absolute path, an empty name, "." or ".."
// fails with EINVAL. On the way, a link fails with ELOOP (or ENOTDIR, as the kernel answers it),
// any other entry that is not a folder with ENOTDIR, a missing one with ENOENT.

#include <filesystem>
#include <system_error>
#include <vector>

#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon::Platform {

// Whether `relative` is a relative path of plain names (none empty, "." or "..").
bool IsPlainRelativePath(const std::filesystem::path& relative);

// Opens the folder `base`. An empty descriptor with `error` set on failure.
FileDescriptor OpenFolder(const std::filesystem::path& base, std::error_code& error);

// Opens the folder `relative` below the open folder `base`; an empty `relative` opens `base`
// again. An empty descriptor with `error` set on failure.
FileDescriptor OpenFolderBelow(int base, const std::filesystem::path& relative,
                               std::error_code& error);

// As OpenFolderBelow, making each missing folder (mode 0777 less the umask). Each folder made
// is appended to `made` as its path relative to `base`, outermost first, also when a later
// step fails.
FileDescriptor MakeFolderBelow(int base, const std::filesystem::path& relative,
                               std::vector<std::filesystem::path>& made, std::error_code& error);

}  // namespace Quillbeacon::Platform
