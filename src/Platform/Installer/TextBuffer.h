#pragma once
// The installer's buffer rules for text, shared by the calls that answer text (inside the
// Installer stand-in only).

#include <algorithm>
#include <string>

#include "Platform/Installer/Installer.h"

namespace Quillbeacon::Platform {

// Copies text with the shared buffer rules of the string getters.
inline UINT CopyText(const std::wstring& text, wchar_t* buffer, DWORD* size) {
  if (!size)
    return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (!buffer) {
    *size = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
  }
  if (*size <= text.size()) {
    *size = static_cast<DWORD>(text.size());
    return ERROR_MORE_DATA;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = L'\0';
  *size = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

}  // namespace Quillbeacon::Platform
