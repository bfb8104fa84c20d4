#pragma once
// Facts about the running process and machine that Windows answers through kernel32 and
// version.dll. Paths and texts here are UTF-8; the wide-text wrappers sit above this layer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Errors/Errors.h"

namespace Quillbeacon::Platform {

// The kernel's id of the calling thread.
std::uint32_t GetCurrentThreadId();

// The absolute path of the running program's image (/proc/self/exe). Empty when unreadable,
// with the last error set.
std::string GetProcessImagePath();

// The "FileVersion" text that the version resource of a module would carry, by the module's
// file name: the product version for the project's own deliverables, empty for any other file.
std::wstring GetFileVersion(const std::string& module_path);

// Makes `folder` and every missing folder above it (mode 0700). The folder itself must be a
// real folder (not a link) owned by this user, and is made private again when its mode was
// widened. False with the last error set: ERROR_PATH_NOT_FOUND when something else stands in
// its place, ERROR_ACCESS_DENIED when another user owns it, else the failing call's error.
bool CreatePrivateFolder(const std::filesystem::path& folder);

// The Windows version this system presents itself as: QUILLBEACON_WINDOWS_VERSION
// ("major.minor.build"), 6.1.7601 when unset or not of that form.
struct WindowsVersion {
  DWORD major;
  DWORD minor;
  DWORD build;
};
WindowsVersion GetWindowsVersion();

// Seconds since the machine started (/proc/uptime); nothing when unreadable.
std::optional<double> GetSystemUpTime();

// The user's locale as a Windows locale name ("en-US" from LC_ALL or LANG "en_US.UTF-8").
// Without a usable setting (unset, "C", "POSIX") the answer is "en-US".
std::string GetUserLocaleName();

// A loaded shared library.
using HMODULE = void*;

// Loads a shared library. A path without "/" is searched the loader's usual way. Failures set
// the last error: ERROR_MOD_NOT_FOUND for a file that is not there, ERROR_SHARING_VIOLATION
// for one that another process holds locked while it writes it (an exclusive flock, as an
// installer replacing it takes), ERROR_BAD_EXE_FORMAT for anything else the loader refuses.
HMODULE LoadLibrary(const std::string& path);
bool FreeLibrary(HMODULE module);
void* GetProcAddress(HMODULE module, const char* name);
// The file a module was loaded from; null means the program itself. Empty when unknown.
std::string GetModulePath(HMODULE module);

// A monotonic tick count and its frequency in ticks per second.
std::int64_t QueryPerformanceCounter();
std::int64_t QueryPerformanceFrequency();

}  // namespace Quillbeacon::Platform
