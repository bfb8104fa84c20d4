#pragma once
// The few facts about the running process that the debug log and the text code need. They sit
// at the bottom of the house, beside the error numbers, so that LibCommon can use them; every
// other system fact lives in Platform/System.

#include <cstdint>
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

// A monotonic tick count and its frequency in ticks per second.
std::int64_t QueryPerformanceCounter();
std::int64_t QueryPerformanceFrequency();

}  // namespace Quillbeacon::Platform
