#pragma once
// UUIDs, laid out as Windows lays them out in memory.

#include <cstdint>
#include <string>

namespace Quillbeacon::Win32 {

struct UUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend bool operator==(const UUID&, const UUID&) = default;
};

// A new random UUID.
UUID UuidCreate();

// 36 characters, lower-case hexadecimal in groups of 8-4-4-4-12, no braces.
std::wstring UuidToStringW(const UUID& uuid);

}  // namespace Quillbeacon::Win32
