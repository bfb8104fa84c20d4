#pragma once
// Facts about the running process and machine that Windows answers through kernel32 and
// version.dll. Paths and texts here are UTF-8; the wide-text wrappers sit above this layer.

#include <cstdint>
#include <filesystem>
#include <string>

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

// A monotonic tick count and its frequency in ticks per second.
std::int64_t QueryPerformanceCounter();
std::int64_t QueryPerformanceFrequency();

}  // namespace Quillbeacon::Platform
