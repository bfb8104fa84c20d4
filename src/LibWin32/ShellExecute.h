#pragma once
// ShellExecuteW on Linux: what the program asks of shell32 beyond the known folders
// (Platform/Shell/KnownFolders.h). It lives with the processes because it starts one.
//
// Opening a document, a folder or a URL hands it to the desktop's opener program, started by
// its absolute path with the item as its one argument (never through a shell) and not waited
// for. The opener is /usr/bin/xdg-open; the variable QUILLBEACON_OPENER names another one by
// absolute path (tests use a recording stand-in).

#include <cstdint>
#include <string>

namespace Quillbeacon::Win32 {

// Failure results of ShellExecuteW, Windows' numbers (success is any value above 32).
inline constexpr std::intptr_t SE_ERR_FNF = 2;
inline constexpr std::intptr_t SE_ERR_NOASSOC = 31;

// The opener program in effect now.
std::wstring GetOpenerPath();

// Opens `file` with the opener. Answers a value above 32 once the opener has been started.
// - `operation`: null, empty or "open"; any other verb is SE_ERR_NOASSOC.
// - `file`: a URL ("scheme:...") is handed over unchanged; a path that is not absolute is
//   taken relative to `directory`, or to the current folder when `directory` is null or empty.
//   A path that does not exist is SE_ERR_FNF.
// - `parameters` are for starting programs, which this shell never does; they are ignored.
// - The owner window and the show command are not used.
// An opener that is not an absolute path or cannot be started is SE_ERR_NOASSOC (the failure
// is logged).
std::intptr_t ShellExecuteW(const void* owner, const wchar_t* operation, const wchar_t* file,
                            const wchar_t* parameters, const wchar_t* directory, int show);

}  // namespace Quillbeacon::Win32
