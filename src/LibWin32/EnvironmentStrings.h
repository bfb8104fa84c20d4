#pragma once
// Environment-variable references in text, expanded as Windows does.

#include <string>

namespace Quillbeacon::Win32 {

// The text with each "%NAME%" of a set variable replaced by its value (see
// Platform::ExpandEnvironmentStringsW); an empty text comes back as it is. Raises WindowsError
// "ExpandEnvironmentStrings (measure)" or "ExpandEnvironmentStrings (do)" with the last error.
std::wstring ExpandEnvironmentStringsW(const std::wstring& text);

}  // namespace Quillbeacon::Win32
