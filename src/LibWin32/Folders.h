#pragma once
// Paths that the system knows: the file of a loaded module, the current folder and the shell's
// known folders. Each answers the whole text, however long, or raises WindowsError.

#include <string>

#include "Platform/Base/Errors.h"
#include "Platform/Shell/KnownFolders.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Win32 {

// The file a module was loaded from; null means the running program. Raises WindowsError
// "GetModuleFileName" with the last error.
std::wstring GetModuleFileNameW(Platform::HMODULE module = nullptr);

// The calling process's current folder. Raises WindowsError "GetCurrentDirectory" with the
// last error (for example when the folder has been removed).
std::wstring GetCurrentDirectoryW();

// The file of the desktop's active visual style. Raises WindowsError "GetCurrentThemeName"
// with the HRESULT, for instance when there is none (the classic look).
std::wstring GetCurrentThemeFileName();

// A known folder (a CSIDL id, with CSIDL_FLAG_CREATE to create it when missing) for the current
// user; `token` must be null. Raises WindowsError "Couldn't get SHGetFolderPath" with the
// HRESULT.
std::wstring SHGetFolderPathW(int folder, const void* token = nullptr,
                              Platform::DWORD flags = Platform::SHGFP_TYPE_CURRENT);

}  // namespace Quillbeacon::Win32
