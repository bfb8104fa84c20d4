#pragma once
// What the system says about versions and the user's locale.

#include <cstdint>
#include <string>

#include "LibWin32/Library.h"

namespace Quillbeacon::Win32 {

inline constexpr std::uint8_t VER_EQUAL = 1;
inline constexpr std::uint8_t VER_GREATER = 2;
inline constexpr std::uint8_t VER_GREATER_EQUAL = 3;
inline constexpr std::uint8_t VER_LESS = 4;
inline constexpr std::uint8_t VER_LESS_EQUAL = 5;

// The "FileVersion" text of a module (null: the program); empty when it has none. Raises only
// when the module's file name cannot be had: WindowsError "GetModuleFileName".
std::wstring GetFileVersion(HMODULE module);

// Whether the system's major and minor version compare with the given ones as asked
// (VER_GREATER_EQUAL: this version or later).
bool CheckWindowsVersion(std::uint32_t major, std::uint32_t minor, std::uint8_t comparison);

// The user's locale name, such as "en-US".
std::wstring GetUserDefaultLocaleName();

}  // namespace Quillbeacon::Win32
