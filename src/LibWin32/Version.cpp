#include "LibWin32/Version.h"

#include <compare>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Win32 {

std::wstring GetFileVersion(HMODULE module) {
  const std::string path = Platform::GetModulePath(module);
  if (path.empty())
    Raise(WindowsError::FromLastError(L"GetModuleFileName"));
  const std::wstring version = Platform::GetFileVersion(path);
  return version.size() <= 1 ? std::wstring() : version;
}

bool CheckWindowsVersion(std::uint32_t major, std::uint32_t minor, std::uint8_t comparison) {
  const Platform::WindowsVersion system = Platform::GetWindowsVersion();
  const auto order = std::pair(system.major, system.minor) <=> std::pair(major, minor);
  switch (comparison) {
    case VER_EQUAL:
      return order == 0;
    case VER_GREATER:
      return order > 0;
    case VER_GREATER_EQUAL:
      return order >= 0;
    case VER_LESS:
      return order < 0;
    case VER_LESS_EQUAL:
      return order <= 0;
    default:
      return false;
  }
}

std::wstring GetUserDefaultLocaleName() {
  return FromUtf8Lenient(Platform::GetUserLocaleName());
}

}  // namespace Quillbeacon::Win32
