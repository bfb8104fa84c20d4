#include "LibWin32/Folders.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon::Win32 {

std::wstring GetModuleFileNameW(Platform::HMODULE module) {
  const std::string path =
      module == nullptr ? Platform::GetProcessImagePath() : Platform::GetModulePath(module);
  if (path.empty())
    Raise(WindowsError::FromLastError(L"GetModuleFileName"));
  return FromUtf8(path);
}

std::wstring GetCurrentDirectoryW() {
  // glibc sizes the buffer itself, so a folder of any depth comes back whole.
  const std::unique_ptr<char, decltype(&std::free)> folder(::getcwd(nullptr, 0), &std::free);
  if (!folder) {
    Platform::SetLastErrorFromErrno(errno);
    Raise(WindowsError::FromLastError(L"GetCurrentDirectory"));
  }
  return FromUtf8(folder.get());
}

std::wstring GetCurrentThemeFileName() {
  std::wstring buffer(260, L'\0');
  for (;;) {
    const Platform::HRESULT result =
        Platform::GetCurrentThemeName(buffer.data(), static_cast<int>(buffer.size()));
    if (Platform::SUCCEEDED(result))
      return buffer.substr(0, buffer.find(L'\0'));
    if (result != Platform::HRESULT_FROM_WIN32(Platform::ERROR_INSUFFICIENT_BUFFER))
      Raise(WindowsError(result, L"GetCurrentThemeName"));
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring SHGetFolderPathW(int folder, const void* token, Platform::DWORD flags) {
  std::wstring path;
  const Platform::HRESULT result = Platform::SHGetFolderPathW(nullptr, folder, token, flags, path);
  if (Platform::FAILED(result))
    Raise(WindowsError(result, L"Couldn't get SHGetFolderPath"));
  return path;
}

}  // namespace Quillbeacon::Win32
