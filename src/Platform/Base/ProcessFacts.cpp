#include "Platform/Base/ProcessFacts.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "Generated/Version.h"
#include "Platform/Base/Errors.h"

namespace Quillbeacon::Platform {

std::uint32_t GetCurrentThreadId() {
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

std::string GetProcessImagePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    SetLastErrorFromErrno(error.value());
    return {};
  }
  return path.string();
}

std::wstring GetFileVersion(const std::string& module_path) {
  // The deliverables all carry the product version; nothing else on this system has a
  // version resource.
  static constexpr const char* kDeliverables[] = {"Quillbeacon", "Pixparcel",
                                                  "Namesifter",  "Namesifter64",
                                                  "expunge",     "Outlook-Quillbeacon.so"};
  const std::string name = std::filesystem::path(module_path).filename().string();
  for (const char* deliverable : kDeliverables) {
    if (name == deliverable)
      return kProductVersion;
  }
  return {};
}

std::int64_t QueryPerformanceCounter() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t QueryPerformanceFrequency() {
  return 1'000'000'000;
}

}  // namespace Quillbeacon::Platform
