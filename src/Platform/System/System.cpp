#include "Platform/System/System.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "Platform/Errors/Errors.h"
#include "Quillbeacon/Version.h"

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
  static constexpr const char* kDeliverables[] = {"Quillbeacon", "Pixparcel", "Namesifter",
                                                  "expunge", "Outlook-Quillbeacon.so"};
  const std::string name = std::filesystem::path(module_path).filename().string();
  for (const char* deliverable : kDeliverables) {
    if (name == deliverable)
      return kProductVersion;
  }
  return {};
}

bool CreatePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // A link or a file in its place, or a folder someone else made (in /tmp anyone can).
  if (!S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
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
