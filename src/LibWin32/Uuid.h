#pragma once
// UUIDs, laid out as Windows lays them out in memory.

#include <string>

#include "Platform/Com/Com.h"

namespace Quillbeacon::Win32 {

// The same layout and text form as a COM GUID.
using UUID = Platform::GUID;

// A new random UUID.
UUID UuidCreate();

// 36 characters, lower-case hexadecimal in groups of 8-4-4-4-12, no braces.
std::wstring UuidToStringW(const UUID& uuid);

}  // namespace Quillbeacon::Win32
