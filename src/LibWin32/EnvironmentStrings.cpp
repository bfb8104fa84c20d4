#include "LibWin32/EnvironmentStrings.h"

#include <vector>

#include "LibCommon/Exceptions.h"
#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Win32 {

std::wstring ExpandEnvironmentStringsW(const std::wstring& text) {
  if (text.empty())
    return text;
  Platform::DWORD size = Platform::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (size == 0)
    Raise(WindowsError::FromLastError(L"ExpandEnvironmentStrings (measure)"));
  // The environment may change between the calls: a count beyond the buffer is measured anew.
  for (;;) {
    std::vector<wchar_t> buffer(size);
    const Platform::DWORD written =
        Platform::ExpandEnvironmentStringsW(text.c_str(), buffer.data(), size);
    if (written == 0)
      Raise(WindowsError::FromLastError(L"ExpandEnvironmentStrings (do)"));
    if (written <= size)
      return std::wstring(buffer.data(), written - 1);
    size = written;
  }
}

}  // namespace Quillbeacon::Win32
