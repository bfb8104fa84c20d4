#pragma once
// An owning wrapper of one open registry key: create, open, existence test, typed reads and
// writes, value deletion. An empty value name means the key's default value.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Registry/Registry.h"

namespace Quillbeacon {

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Never raises: any failure, a key that may not be read included, means false.
  static bool KeyExists(Platform::HKEY root, const std::wstring& sub_key);

  // Logs "Creating registry key: '<root as 8 hex digits>\<sub_key>'" at level 2, then creates
  // or opens the key. Raises WindowsError "Couldn't RegCreateKeyEx" with the status.
  void CreateKey(Platform::HKEY root, const std::wstring& sub_key, Platform::REGSAM access,
                 Platform::DWORD options = Platform::REG_OPTION_NON_VOLATILE);
  // Raises WindowsError "Couldn't RegOpenKeyEx" with the status (2 for a missing key).
  void OpenKey(Platform::HKEY root, const std::wstring& sub_key, Platform::REGSAM access);

  // The value's bytes and type. Raises WindowsError "Couldn't RegQueryValueEx" with the status
  // (2 for a missing value).
  void QueryValue(const std::wstring& name, std::vector<std::uint8_t>& data, Platform::DWORD& type);

  // The first four bytes, little-endian. Raises Exception "Value isn't a REG_DWORD" for another
  // type or for fewer than four bytes of data.
  Platform::DWORD GetDwordValue(const std::wstring& name);
  // The UTF-16LE text without its terminator; not expanded. Raises Exception "Value isn't a
  // REG_SZ or REG_EXPAND_SZ" for another type.
  std::wstring GetStringValue(const std::wstring& name);
  // The same, with a REG_EXPAND_SZ value's environment-variable references expanded.
  std::wstring GetExpandedStringValue(const std::wstring& name);

  // Raise WindowsError "Couldn't RegSetValueEx" with the status.
  void SetDwordValue(const std::wstring& name, Platform::DWORD value);
  // Stored as REG_SZ with its terminator: (UTF-16 units + 1) x 2 bytes.
  void SetStringValue(const std::wstring& name, const std::wstring& value);

  // Raises WindowsError "Couldn't RegDeleteValue" with the status.
  void DeleteValue(const std::wstring& name);

  // The number of sub-keys; also keeps the room the longest sub-key name needs, for
  // GetSubKeyName. Raises Exception "Error getting key info".
  Platform::DWORD GetSubKeyCount();
  // The name of the sub-key at `index`; after GetSubKeyCount. Raises Exception "Error getting
  // key Key name", also for a name longer than the room kept (a key added since).
  std::wstring GetSubKeyName(Platform::DWORD index);

  Platform::HKEY handle() const { return key_; }

 private:
  void Replace(Platform::HKEY key);
  // The text of a REG_SZ or REG_EXPAND_SZ value, unexpanded, and its type.
  std::wstring ReadText(const std::wstring& name, Platform::DWORD& type);

  Platform::HKEY key_{};
  Platform::DWORD sub_key_count_ = 0;
  Platform::DWORD name_buffer_length_ = 0;
};

}  // namespace Quillbeacon
