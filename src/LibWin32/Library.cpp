/*
 * Loads a shared library for as long as a Library object lives and frees it in the destructor. The
 * wide path is converted to UTF-8 and, while the file is held by another writer, the load is tried
 * again after short pauses. DwmIsCompositionEnabled builds a temporary Library, looks up one
 * function in it, calls it and answers its flag.
 */
#include "LibWin32/Library.h"

#include <chrono>

#include "LibCommon/Clock.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Win32 {
namespace {

// Loads, and while the file is held by a writer, tries again after each of these pauses.
HMODULE LoadWithRetries(const std::wstring& path, const wchar_t* failure) {
  const std::string file = ToUtf8(path);
  if (HMODULE module = Platform::LoadLibrary(file))
    return module;
  for (const int delay : {0, 250, 500, 750, 1000}) {
    // The error checked is the one the previous load left, so any failure other than a sharing
    // violation stops retrying at once.
    if (Platform::GetLastError() != Platform::ERROR_SHARING_VIOLATION)
      break;
    // The first pause is 0 ms, so the first retry follows immediately.
    GetClock().Sleep(std::chrono::milliseconds(delay));
    if (HMODULE module = Platform::LoadLibrary(file))
      return module;
  }
  // Reached only when every load failed; the reported error is whatever the last load left.
  Raise(WindowsError::FromLastError(failure));
}

}  // namespace

Library::Library(const std::wstring& path) : handle(LoadWithRetries(path, L"LoadLibrary")) {}

Library::Library(const std::wstring& path, std::uint32_t /*flags*/)
    : handle(LoadWithRetries(path, L"LoadLibraryEx")) {}

Library::~Library() {
  Platform::FreeLibrary(handle);
}

bool DwmIsCompositionEnabled() {
  Library dwm(L"Dwmapi.dll");
  using Function = std::int32_t (*)(int*);
  auto function =
      reinterpret_cast<Function>(Platform::GetProcAddress(dwm.handle, "DwmIsCompositionEnabled"));
  if (function == nullptr)
    return false;
  // Starts at 0, so a call that leaves it unset answers false.
  int enabled = 0;
  function(&enabled);
  return enabled != 0;
}

}  // namespace Quillbeacon::Win32
