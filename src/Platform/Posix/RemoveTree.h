#pragma once
// Removing a folder with everything in it, without ever following a symbolic link: the way
// from the base folder to what is removed is walked name by name (FolderBelow.h), and a link
// on it fails the removal before anything goes; a link at the top or anywhere below is removed
// as a link and what it points to is never touched. Every folder is opened relative to its
// parent with O_NOFOLLOW, so a link put in a folder's place while the removal runs fails that
// folder instead of leading out of the tree.

#include <filesystem>
#include <system_error>

namespace Quillbeacon::Platform {

// Removes `relative` (a file, a link or a folder tree) below the folder `base`, which is
// trusted as it is; `relative` is a path of plain names (FolderBelow.h). A missing `relative`,
// or a missing folder on the way to it, is success. On failure `error` holds the first error
// met and the removal has gone on with what it could remove. A folder more than 256 deep (the
// top one counted as 1) is not walked into: ELOOP, and it stays with the folders above it.
bool RemoveTree(const std::filesystem::path& base, const std::filesystem::path& relative,
                std::error_code& error);

// The same below an open folder.
bool RemoveTreeAt(int base, const std::filesystem::path& relative, std::error_code& error);

}  // namespace Quillbeacon::Platform
