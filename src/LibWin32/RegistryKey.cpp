/*
 * Wraps one open registry key handle. CreateKey and OpenKey replace the handle held, and the
 * destructor closes it. Reads go through QueryValue, which sizes and fills a byte buffer;
 * GetDwordValue then decodes four little-endian bytes, and ReadText decodes UTF-16LE text, which
 * GetExpandedStringValue also expands for REG_EXPAND_SZ. Writes produce the same byte layouts.
 * GetSubKeyCount must run before GetSubKeyName, because it records the name room that
 * GetSubKeyName checks against.
 */
#include "LibWin32/RegistryKey.h"

#include <iomanip>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/EnvironmentStrings.h"

namespace Quillbeacon {

using namespace Platform;

namespace {

// Windows takes a null name for the default value.
const wchar_t* NameOrNull(const std::wstring& name) {
  return name.empty() ? nullptr : name.c_str();
}

// A value may change between the size query and the read; the size is asked again this often.
constexpr int kReadAttempts = 4;

}  // namespace

RegistryKey::~RegistryKey() {
  if (key_ != HKEY{}) {
    RegCloseKey(key_);
    key_ = HKEY{};
  }
}

// Closes any key held before, so reusing one object for a second open or create does not keep the
// first handle; a failed open or create raises before reaching here and keeps the old key.
void RegistryKey::Replace(HKEY key) {
  if (key_ != HKEY{})
    RegCloseKey(key_);
  key_ = key;
}

bool RegistryKey::KeyExists(HKEY root, const std::wstring& sub_key) {
  HKEY key{};
  if (RegOpenKeyExW(root, sub_key.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

void RegistryKey::CreateKey(HKEY root, const std::wstring& sub_key, REGSAM access, DWORD options) {
  // The root as a 32-bit handle is written: eight upper-case hexadecimal digits.
  QB_LOG(2) << L"Creating registry key: '" << std::hex << std::uppercase << std::setw(8)
            << std::setfill(L'0') << static_cast<std::uint32_t>(root) << L"\\" << sub_key << L"'";
  HKEY key{};
  const LSTATUS status =
      RegCreateKeyExW(root, sub_key.c_str(), 0, nullptr, options, access, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    Raise(WindowsError(status, L"Couldn't RegCreateKeyEx"));
  Replace(key);
}

DWORD RegistryKey::GetSubKeyCount() {
  DWORD longest = 0;
  if (RegQueryInfoKeyW(key_, &sub_key_count_, &longest, nullptr) != ERROR_SUCCESS)
    Raise(Exception(L"Error getting key info"));
  // The room is in characters and includes the terminator: a longest name of 12 characters keeps
  // 13.
  name_buffer_length_ = longest + 1;
  return sub_key_count_;
}

std::wstring RegistryKey::GetSubKeyName(DWORD index) {
  std::wstring name;
  // The name's UTF-16 length plus terminator is measured against the room GetSubKeyCount kept.
  // Without an earlier count the room is 0, so every name raises.
  if (RegEnumKeyExW(key_, index, name) != ERROR_SUCCESS ||
      ToUtf16(name).size() + 1 > name_buffer_length_)
    Raise(Exception(L"Error getting key Key name"));
  return name;
}

void RegistryKey::OpenKey(HKEY root, const std::wstring& sub_key, REGSAM access) {
  HKEY key{};
  const LSTATUS status = RegOpenKeyExW(root, sub_key.c_str(), 0, access, &key);
  if (status != ERROR_SUCCESS)
    Raise(WindowsError(status, L"Couldn't RegOpenKeyEx"));
  Replace(key);
}

void RegistryKey::QueryValue(const std::wstring& name, std::vector<std::uint8_t>& data,
                             DWORD& type) {
  DWORD size = 0;
  // This first call only measures; an error here, such as a missing value, skips the loop and
  // raises with its own status.
  LSTATUS status = RegQueryValueExW(key_, NameOrNull(name), nullptr, &type, nullptr, &size);
  // Each attempt allocates the last size reported and reads. If the value grew from 8 to 12 bytes,
  // attempt 1 answers ERROR_MORE_DATA with size 12, and attempt 2 reads all 12.
  for (int attempt = 0; status == ERROR_SUCCESS && attempt < kReadAttempts; ++attempt) {
    data.assign(size, 0);
    status = RegQueryValueExW(key_, NameOrNull(name), nullptr, &type, data.data(), &size);
    if (status == ERROR_SUCCESS) {
      // It may have shrunk since it was measured.
      data.resize(size);
      return;
    }
    // Grown since it was measured: `size` now holds the new size.
    if (status == ERROR_MORE_DATA)
      status = ERROR_SUCCESS;
  }
  // Success here means all four attempts saw the value grow, so the raise carries ERROR_MORE_DATA
  // rather than a success status.
  if (status == ERROR_SUCCESS)
    status = ERROR_MORE_DATA;
  Raise(WindowsError(status, L"Couldn't RegQueryValueEx"));
}

DWORD RegistryKey::GetDwordValue(const std::wstring& name) {
  std::vector<std::uint8_t> data;
  DWORD type = 0;
  QueryValue(name, data, type);
  // A short value is not read past its end.
  if (type != REG_DWORD || data.size() < 4)
    Raise(Exception(L"Value isn't a REG_DWORD"));
  // Assembled by hand, so the bytes 78 56 34 12 give 0x12345678 whatever the host's byte order;
  // bytes past the fourth are ignored.
  return static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) |
         (static_cast<DWORD>(data[2]) << 16) | (static_cast<DWORD>(data[3]) << 24);
}

std::wstring RegistryKey::GetStringValue(const std::wstring& name) {
  DWORD type = 0;
  return ReadText(name, type);
}

std::wstring RegistryKey::GetExpandedStringValue(const std::wstring& name) {
  DWORD type = 0;
  const std::wstring text = ReadText(name, type);
  // A REG_SZ value is returned exactly as read, even if it contains references.
  return type == REG_EXPAND_SZ ? Win32::ExpandEnvironmentStringsW(text) : text;
}

std::wstring RegistryKey::ReadText(const std::wstring& name, DWORD& type) {
  std::vector<std::uint8_t> data;
  QueryValue(name, data, type);
  if (type != REG_SZ && type != REG_EXPAND_SZ) {
    Raise(Exception(L"Value isn't a REG_SZ or REG_EXPAND_SZ"));
  }
  // Another writer may have stored the text without its terminator, or an odd byte count:
  // only a terminator that is there is dropped, and a half character is ignored.
  std::size_t size = data.size() & ~std::size_t{1};
  // For example, 7 bytes round down to 6, and 6 bytes ending in 00 00 keep 4, which is two
  // characters.
  if (size >= 2 && data[size - 1] == 0 && data[size - 2] == 0)
    size -= 2;
  return FromUtf16Le(std::string_view(reinterpret_cast<const char*>(data.data()), size));
}

void RegistryKey::SetDwordValue(const std::wstring& name, DWORD value) {
  // The same little-endian layout that GetDwordValue reads back.
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                         static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  const LSTATUS status = RegSetValueExW(key_, NameOrNull(name), 0, REG_DWORD, bytes, sizeof bytes);
  if (status != ERROR_SUCCESS)
    Raise(WindowsError(status, L"Couldn't RegSetValueEx"));
}

void RegistryKey::SetStringValue(const std::wstring& name, const std::wstring& value) {
  // The two zero bytes are the UTF-16 terminator, so "ab" is stored as 6 bytes.
  const std::string bytes = ToUtf16Le(value) + std::string(2, '\0');
  const LSTATUS status =
      RegSetValueExW(key_, NameOrNull(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                     static_cast<DWORD>(bytes.size()));
  if (status != ERROR_SUCCESS)
    Raise(WindowsError(status, L"Couldn't RegSetValueEx"));
}

void RegistryKey::DeleteValue(const std::wstring& name) {
  const LSTATUS status = RegDeleteValueW(key_, NameOrNull(name));
  if (status != ERROR_SUCCESS)
    Raise(WindowsError(status, L"Couldn't RegDeleteValue"));
}

}  // namespace Quillbeacon
