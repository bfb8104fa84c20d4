/*
 * Answers questions about the running process and machine (thread id, program path, module
 * versions, uptime, locale, presented Windows version) and wraps the dynamic loader and monotonic
 * clock behind Windows-style calls. Each function stands alone: nothing is shared between them.
 * Failures are reported by an empty, null or false result together with a Windows error code set
 * through SetLastError or SetLastErrorFromErrno.
 */
#include "Platform/System/System.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Platform/Errors/Errors.h"
#include "Quillbeacon/Version.h"

namespace Quillbeacon::Platform {

std::uint32_t GetCurrentThreadId() {
  // SYS_gettid is the kernel's per-thread id, not pthread_self, narrowed to 32 bits.
  return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

std::string GetProcessImagePath() {
  std::error_code error;
  // The error_code overload reports failure instead of throwing.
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
  // Only the file name is compared, so a path in any folder ending in a listed name gets the
  // product version.
  const std::string name = std::filesystem::path(module_path).filename().string();
  for (const char* deliverable : kDeliverables) {
    if (name == deliverable)
      return kProductVersion;
  }
  return {};
}

bool CreatePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  // Walks the path one component at a time, so every missing ancestor is made with mode 0700,
  // while ancestors that already exist are left as they are; EEXIST, as for "/", is not a failure.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  struct stat info {};
  // lstat rather than stat, so a symbolic link standing at the path is not followed and fails the
  // folder test below.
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
  // Only group or other bits trigger the chmod: for example, mode 0755 gives 0755 & 077 = 055, so
  // it is reset to 0700.
  if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

WindowsVersion GetWindowsVersion() {
  constexpr WindowsVersion kDefault{6, 1, 7601};
  const char* text = std::getenv("QUILLBEACON_WINDOWS_VERSION");
  if (text == nullptr)
    return kDefault;
  unsigned major = 0, minor = 0, build = 0;
  char end = 0;
  // Exactly three conversions are required, and the trailing %c catches extra text: "10.0.19045"
  // parses, "10.0" gives 2 and "10.0.1x" gives 4, and both fall back to the default.
  if (std::sscanf(text, "%u.%u.%u%c", &major, &minor, &build, &end) != 3)
    return kDefault;
  return {major, minor, build};
}

std::optional<double> GetSystemUpTime() {
  std::ifstream file("/proc/uptime");
  double seconds = 0;
  // Only the first number of /proc/uptime is read.
  if (!(file >> seconds))
    return std::nullopt;
  return seconds;
}

std::string GetUserLocaleName() {
  // The first non-empty variable decides: a malformed LC_ALL yields "en-US" without falling
  // through to LANG.
  for (const char* variable : {"LC_ALL", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
      continue;
    std::string name(value);
    // Drops the codeset and modifier; "de_DE.UTF-8@euro" becomes "de_DE", then "de-DE" below.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX" || name.size() > 84)
      return "en-US";
    for (char& c : name) {
      if (c == '_')
        c = '-';
      const bool fits =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!fits)
        return "en-US";
    }
    return name;
  }
  return "en-US";
}

HMODULE LoadLibrary(const std::string& path) {
  if (path.find('/') != std::string::npos) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_MOD_NOT_FOUND
                                                       : Win32ErrorFromErrno(errno));
      return nullptr;
    }
    // A non-blocking shared lock fails with EWOULDBLOCK only while someone holds an exclusive one;
    // closing the descriptor releases ours at once.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (held) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return nullptr;
    }
  }
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // The error is chosen only by whether a path was given, since dlopen gives no error code.
    SetLastError(path.find('/') == std::string::npos ? ERROR_MOD_NOT_FOUND : ERROR_BAD_EXE_FORMAT);
  }
  return module;
}

bool FreeLibrary(HMODULE module) {
  if (module == nullptr || ::dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

void* GetProcAddress(HMODULE module, const char* name) {
  // A symbol whose value is null is also reported as not found.
  void* address = module == nullptr ? nullptr : ::dlsym(module, name);
  if (address == nullptr)
    SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

std::string GetModulePath(HMODULE module) {
  if (module == nullptr)
    return GetProcessImagePath();
  link_map* map = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return {};
  }
  // The program itself appears with an empty name.
  return map->l_name[0] == '\0' ? GetProcessImagePath() : std::string(map->l_name);
}

std::int64_t QueryPerformanceCounter() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds on the monotonic clock, matching the frequency of 1e9 below; for example, 2 s and
  // 5 ns give 2000000005.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t QueryPerformanceFrequency() {
  return 1'000'000'000;
}

}  // namespace Quillbeacon::Platform
