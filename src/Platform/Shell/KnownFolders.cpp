/*
 * Maps four Windows folder ids onto folders under the user's home, following the XDG variables and
 * the user-dirs.dirs file, and answers SHGetFolderPathW with them. SHGetFolderPathW checks the id
 * and flags, finds the home folder, and has FolderOf choose the path. It normalises that path and
 * then either creates the folder, checks that it exists, or skips the check. Finally it hands the
 * path back as a wide string with no trailing slash. No state is kept between calls.
 */
#include "Platform/Shell/KnownFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

namespace fs = std::filesystem;

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> AbsoluteVariable(const char* name) {
  // An empty value fails the same first-character test as a relative one, since its first
  // character is the terminator.
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/')
    return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> HomeFolder() {
  if (auto home = AbsoluteVariable("HOME"))
    return home;
  // getpwuid_r writes the entry's strings into this buffer; an entry too large for it makes the
  // call fail, and the home folder is then unknown.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user with no entry gives 0 with `found` left null, so both the result and the pointer are
  // checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

fs::path ConfigHome(const fs::path& home) {
  if (auto config = AbsoluteVariable("XDG_CONFIG_HOME"))
    return *config;
  // For example, a home of /home/ann with no usable XDG_CONFIG_HOME gives /home/ann/.config.
  return home / ".config";
}

// The value of XDG_PICTURES_DIR in user-dirs.dirs: a quoted "$HOME/..." or absolute path, with
// backslash escapes inside the quotes. Anything else is ignored, as xdg-user-dirs does.
std::optional<fs::path> UserPicturesFolder(const fs::path& home) {
  // A missing file leaves the stream failed, so the loop never runs and the result stays empty.
  std::ifstream file(ConfigHome(home) / "user-dirs.dirs", std::ios::binary);
  std::string line;
  std::optional<fs::path> result;
  while (std::getline(file, line)) {
    std::size_t at = line.find_first_not_of(" \t");
    static constexpr std::string_view kKey = "XDG_PICTURES_DIR";
    // The key must come first on the line; a line such as XDG_PICTURES_DIRX=... passes this test
    // but is then dropped at the '=' check.
    if (at == std::string::npos || line.compare(at, kKey.size(), kKey) != 0)
      continue;
    at = line.find_first_not_of(" \t", at + kKey.size());
    if (at == std::string::npos || line[at] != '=')
      continue;
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line[at] != '"')
      continue;
    std::string value;
    bool closed = false;
    for (++at; at < line.size(); ++at) {
      // A backslash takes the next character as it is; a backslash that is the line's last
      // character is kept as a plain character.
      if (line[at] == '\\' && at + 1 < line.size()) {
        value += line[++at];
      } else if (line[at] == '"') {
        closed = true;
        break;
      } else {
        value += line[at];
      }
    }
    if (!closed)
      continue;
    static constexpr std::string_view kHome = "$HOME";
    // The value must be "$HOME" alone or "$HOME" followed by '/'; "$HOMEX" matches neither branch
    // and is ignored.
    if (value.compare(0, kHome.size(), kHome) == 0 &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      const std::string rest = value.substr(kHome.size());
      // For example, "$HOME/Bilder" leaves rest "/Bilder" and gives home / "Bilder", while "$HOME"
      // or "$HOME/" gives home itself.
      result = rest.find_first_not_of('/') == std::string::npos ? home : home / rest.substr(1);
    } else if (!value.empty() && value[0] == '/') {
      result = fs::path(value);
    }
    // A later line overrides an earlier one, as when the file is sourced by a shell.
  }
  return result;
}

// The caller admits only these four ids, so the default case is reached only by CSIDL_STARTUP.
fs::path FolderOf(int id, const fs::path& home) {
  switch (id) {
    case CSIDL_LOCAL_APPDATA:
      if (auto data = AbsoluteVariable("XDG_DATA_HOME"))
        return *data;
      return home / ".local/share";
    case CSIDL_MYPICTURES:
      if (auto pictures = UserPicturesFolder(home))
        return *pictures;
      return home / "Pictures";
    case CSIDL_PROFILE:
      return home;
    default:  // CSIDL_STARTUP
      return ConfigHome(home) / "autostart";
  }
}

// Makes every missing folder down to `folder`, each new one 0700; answers a Win32 error.
DWORD CreateFolders(const fs::path& folder) {
  // Iterating an absolute path yields "/" first; mkdir fails on it, stat finds a directory, and
  // the loop goes on.
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0)
      continue;
    // errno is saved before stat, which may overwrite it.
    const int error = errno;
    struct stat status {};
    if (::stat(partial.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode))
        continue;
      return ERROR_PATH_NOT_FOUND;
    }
    return Win32ErrorFromErrno(error);
  }
  return ERROR_SUCCESS;
}

}  // namespace

HRESULT SHGetFolderPathW(const void* /*window*/, int folder, const void* token, DWORD flags,
                         std::wstring& path) {
  // For example, 0x801c splits into id 0x1c and flags 0x8000.
  const int id = folder & ~CSIDL_FLAG_MASK;
  const int folder_flags = folder & CSIDL_FLAG_MASK;
  if ((folder_flags & ~(CSIDL_FLAG_CREATE | CSIDL_FLAG_DONT_VERIFY)) != 0 || token != nullptr ||
      (flags != SHGFP_TYPE_CURRENT && flags != SHGFP_TYPE_DEFAULT)) {
    return E_INVALIDARG;
  }
  if (id != CSIDL_LOCAL_APPDATA && id != CSIDL_MYPICTURES && id != CSIDL_STARTUP &&
      id != CSIDL_PROFILE) {
    return E_INVALIDARG;
  }
  const std::optional<fs::path> home = HomeFolder();
  if (!home)
    return E_FAIL;
  // Collapses "." and ".." parts and doubled separators, so XDG_DATA_HOME=/a/../b gives /b.
  const fs::path result = FolderOf(id, *home).lexically_normal();

  // When both flags are set, CSIDL_FLAG_CREATE takes precedence.
  if ((folder_flags & CSIDL_FLAG_CREATE) != 0) {
    if (const DWORD error = CreateFolders(result); error != ERROR_SUCCESS)
      return HRESULT_FROM_WIN32(error);
  } else if ((folder_flags & CSIDL_FLAG_DONT_VERIFY) == 0) {
    // With the error_code overload a failed stat reads as "not a directory" instead of throwing.
    std::error_code ignored;
    if (!fs::is_directory(result, ignored))
      return E_FAIL;
  }

  try {
    std::wstring text = FromPath(result);
    // A folder path never ends with a separator, as on Windows.
    while (text.size() > 1 && text.back() == L'/')
      text.pop_back();
    path = std::move(text);
  } catch (const Exception&) {
    return E_FAIL;  // a folder name that is not UTF-8 has no wide form
  }
  return S_OK;
}

}  // namespace Quillbeacon::Platform
