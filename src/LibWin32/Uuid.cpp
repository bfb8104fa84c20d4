#include "LibWin32/Uuid.h"

#include <uuid/uuid.h>

#include <cwchar>

namespace Quillbeacon::Win32 {

UUID UuidCreate() {
  uuid_t bytes;
  ::uuid_generate_random(bytes);
  // The bytes come in text order; the first three fields are numbers.
  UUID uuid;
  uuid.Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 |
               static_cast<std::uint32_t>(bytes[1]) << 16 |
               static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  uuid.Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  uuid.Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i)
    uuid.Data4[i] = bytes[8 + i];
  return uuid;
}

std::wstring UuidToStringW(const UUID& uuid) {
  wchar_t text[40];
  std::swprintf(text, 40, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid.Data1,
                unsigned{uuid.Data2}, unsigned{uuid.Data3}, unsigned{uuid.Data4[0]},
                unsigned{uuid.Data4[1]}, unsigned{uuid.Data4[2]}, unsigned{uuid.Data4[3]},
                unsigned{uuid.Data4[4]}, unsigned{uuid.Data4[5]}, unsigned{uuid.Data4[6]},
                unsigned{uuid.Data4[7]});
  return text;
}

}  // namespace Quillbeacon::Win32
