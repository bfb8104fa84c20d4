#pragma once
// Removing a folder with everything in it, without ever following a symbolic link: a link, at
// the top or anywhere below, is removed as a link and what it points to is never touched. Every
// folder is opened relative to its parent with O_NOFOLLOW, so a link put in a folder's place
// while the removal runs fails that folder instead of leading out of the tree.

#include <filesystem>
#include <system_error>

namespace Quillbeacon::Platform {

// Removes `path` (a file, a link or a folder tree). A missing `path` is success. On failure
// `error` holds the first error met and the removal has gone on with what it could remove.
bool RemoveTree(const std::filesystem::path& path, std::error_code& error);

}  // namespace Quillbeacon::Platform
