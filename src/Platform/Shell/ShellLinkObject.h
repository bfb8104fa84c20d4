#pragma once
// The shell's shortcut class. A shortcut is a symbolic link here: loading one reads the link,
// and its raw path is the link's target as the system opens it: a relative target is taken from
// the folder the link really lies in (its folder as written may be reached through a link), and
// the folders of the target are resolved; the last element stays as the link names it. The
// target need not exist (a broken shortcut still names its target, unresolved where its folder
// is missing).

#include "Platform/Com/Ole.h"

namespace Quillbeacon::Platform {

inline constexpr CLSID CLSID_ShellLink = MakeGuid("00021401-0000-0000-C000-000000000046");

// GetPath flags.
inline constexpr DWORD SLGP_SHORTPATH = 0x1;
inline constexpr DWORD SLGP_UNCPRIORITY = 0x2;
inline constexpr DWORD SLGP_RAWPATH = 0x4;

struct WIN32_FIND_DATAW;  // never filled here

struct IShellLinkW : IUnknown {
  static constexpr IID kIid = MakeGuid("000214F9-0000-0000-C000-000000000046");
  // The target into `buffer` of `size` characters with its terminator: S_OK; S_FALSE and ""
  // when nothing is loaded; HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does not fit.
  virtual HRESULT GetPath(wchar_t* buffer, int size, WIN32_FIND_DATAW* find_data, DWORD flags) = 0;

 protected:
  ~IShellLinkW() = default;
};

// The shortcut object also answers IPersistFile, whose Load reads a link:
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no such file, E_FAIL when the file is
// not a symbolic link or its target is not UTF-8.

// Puts the shell's classes into the process's class registry, as loading the shell does on
// Windows. Only the first call registers; the classes stay for the life of the process.
void RegisterShellClasses();

}  // namespace Quillbeacon::Platform
