#pragma once
// The shell's known folders on Linux. Windows names a user's folders by CSIDL numbers; here they
// follow the XDG base-directory and user-directory conventions:
//
//   CSIDL_LOCAL_APPDATA  $XDG_DATA_HOME, else ~/.local/share
//   CSIDL_MYPICTURES     XDG_PICTURES_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Pictures
//   CSIDL_STARTUP        $XDG_CONFIG_HOME/autostart (programs started at log-on), else
//                        ~/.config/autostart
//   CSIDL_PROFILE        ~ (the user's profile folder)
//
// ~ is $HOME, or the user's home folder from the password database when HOME is unset. An XDG
// variable that is empty or holds a relative path is ignored, as the XDG conventions ask. The
// variables are read anew on every call.

#include <string>

#include "Platform/Base/Errors.h"

namespace Quillbeacon::Platform {

// Folder ids, Windows' numbers.
inline constexpr int CSIDL_STARTUP = 0x0007;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
inline constexpr int CSIDL_MYPICTURES = 0x0027;
inline constexpr int CSIDL_PROFILE = 0x0028;

// Flags that may be combined with a folder id.
inline constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;

// The `flags` argument: the folder as it is now, or as it would be by default. Both give the
// same folder here.
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// Puts the folder's absolute path into `path` and answers S_OK. The window is not used; the
// token must be null (only the current user's folders are known).
//
// With CSIDL_FLAG_CREATE a missing folder is created together with any missing folder above
// it, each new one private to the user (0700); existing folders are left as they are. Without
// it (and without CSIDL_FLAG_DONT_VERIFY) a folder that does not exist is E_FAIL.
//
// Failures: E_INVALIDARG for an unknown folder id, an unknown flag, a token or an unknown
// `flags` value; E_FAIL when no home folder is known or the folder is missing;
// HRESULT_FROM_WIN32 of the error when a folder cannot be created (ERROR_PATH_NOT_FOUND when
// something other than a folder stands in its place). `path` is left alone on failure.
HRESULT SHGetFolderPathW(const void* window, int folder, const void* token, DWORD flags,
                         std::wstring& path);

}  // namespace Quillbeacon::Platform
