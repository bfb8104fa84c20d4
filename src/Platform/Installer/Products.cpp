// The installed products: the registry model only, never libmsi, so that a program that only
// asks what is installed never loads it.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Installer/Installer.h"
#include "Platform/Installer/TextBuffer.h"
#include "Platform/Registry/Registry.h"

namespace Quillbeacon::Platform {
namespace {

// Every product is a subkey of this key under HKEY_LOCAL_MACHINE, named by its braced code. Its
// values are UpgradeCode, the registered properties and, optionally, the InstalledFiles and
// CreatedFolders lists.
constexpr const wchar_t* kProductsKey = L"Software\\Installer\\Products";

bool IsHex(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
bool IsPackedGuid(const wchar_t* text) {
  if (!text)
    return false;
  std::wstring_view code(text);
  // Exactly 38 characters with braces at both ends. Positions 9, 14, 19 and 24 must be dashes and
  // the other 32 must be hex digits of either case.
  if (code.size() != 38 || code.front() != L'{' || code.back() != L'}')
    return false;
  for (std::size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? code[i] != L'-' : !IsHex(code[i]))
      return false;
  }
  return true;
}

bool ReadString(HKEY key, const wchar_t* name, std::wstring& value) {
  DWORD type = 0;
  DWORD size = 0;
  // The first query only learns the type and the byte size, which the second read then fills.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    return false;
  std::vector<BYTE> data(size);
  if (RegQueryValueExW(key, name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS)
    return false;
  // The size is in bytes, so it is halved to get UTF-16 units; an odd final byte is dropped.
  // Trailing terminators are stripped, so a zero-size value reads as an empty string and still
  // succeeds.
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  while (!text.empty() && text.back() == u'\0')
    text.pop_back();
  value = FromUtf16(text);
  return true;
}

LSTATUS WriteString(HKEY key, const std::wstring& name, const std::wstring& value) {
  std::u16string text = ToUtf16(value);
  // The stored size counts this terminator: "ab" is written as 6 bytes.
  text.push_back(u'\0');
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                        static_cast<DWORD>(text.size() * 2));
}

// REG_MULTI_SZ: each text with its terminator, then one more.
LSTATUS WriteTexts(HKEY key, const wchar_t* name, const std::vector<std::wstring>& texts) {
  std::u16string data;
  for (const std::wstring& text : texts) {
    // An empty or null-containing text would end the list early on reading, so the whole write is
    // refused before anything is stored.
    if (text.empty() || text.find(L'\0') != std::wstring::npos)
      return ERROR_INVALID_PARAMETER;
    data += ToUtf16(text);
    data.push_back(u'\0');
  }
  // An empty vector stores only this final terminator, 2 bytes, which reads back as an empty list.
  data.push_back(u'\0');
  return RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size() * 2));
}

bool ReadTexts(HKEY key, const wchar_t* name, std::vector<std::wstring>& texts) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ)
    return false;
  std::vector<BYTE> data(size);
  if (RegQueryValueExW(key, name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS)
    return false;
  std::u16string all(size / 2, u'\0');
  std::memcpy(all.data(), data.data(), all.size() * 2);
  texts.clear();
  for (std::size_t start = 0; start < all.size();) {
    // When the data lacks a final terminator, find returns npos and the last text runs to the end.
    // An empty text, the list's closing terminator, stops the loop.
    const std::size_t end = std::min(all.find(u'\0', start), all.size());
    if (end == start)
      break;
    texts.push_back(FromUtf16(all.substr(start, end - start)));
    start = end + 1;
  }
  return true;
}

}  // namespace

bool IsProductCode(const std::wstring& text) {
  return IsPackedGuid(text.c_str());
}

std::wstring PackProductCode(const std::wstring& product_code) {
  if (!IsProductCode(product_code))
    return {};
  std::wstring digits;
  for (wchar_t c : product_code) {
    if (IsHex(c))
      digits += c;
  }
  std::wstring packed;
  // Each of the first three groups is appended with its digits reversed. The reverse iterators
  // span digits[start+length-1] down to digits[start].
  for (auto [start, length] : {std::pair{0, 8}, std::pair{8, 4}, std::pair{12, 4}})
    packed.append(digits.rbegin() + (32 - start - length), digits.rbegin() + (32 - start));
  // The last 16 digits keep their byte order but swap the two digits of each pair.
  // "{12345678-ABCD-EF01-2345-6789ABCDEF01}" becomes "87654321" "DCBA" "10FE" "32547698BADCFE10",
  // 32 characters with no braces or dashes.
  for (std::size_t i = 16; i < 32; i += 2) {
    packed += digits[i + 1];
    packed += digits[i];
  }
  return packed;
}

UINT MsiexecExitCode(std::uint32_t exit_status) {
  // An exit status holds only the low byte of a code. For example, 0x42 maps back to
  // ERROR_INSTALL_USEREXIT (1602, 0x642). The first listed code with that low byte wins, and
  // unmatched statuses come back unchanged.
  for (UINT code :
       {ERROR_INSTALL_USEREXIT, ERROR_INSTALL_FAILURE, ERROR_UNKNOWN_PRODUCT,
        ERROR_INSTALL_ALREADY_RUNNING, ERROR_INSTALL_PACKAGE_OPEN_FAILED,
        ERROR_INSTALL_PACKAGE_INVALID, ERROR_PRODUCT_VERSION, ERROR_INVALID_COMMAND_LINE}) {
    if ((code & 0xFF) == exit_status)
      return code;
  }
  return exit_status;
}

UINT MsiGetProductInfoW(const wchar_t* product, const wchar_t* property, wchar_t* buffer,
                        DWORD* size) {
  if (!IsPackedGuid(product) || !property || !*property)
    return ERROR_INVALID_PARAMETER;
  // The property name is used directly as a registry value name under the product's key.
  std::wstring path = std::wstring(kProductsKey) + L"\\" + product;
  HKEY key{};
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ERROR_UNKNOWN_PRODUCT;
  std::wstring value;
  bool found = ReadString(key, property, value);
  RegCloseKey(key);
  if (!found)
    return ERROR_UNKNOWN_PROPERTY;
  // The size is counted in characters without the terminator, and ERROR_MORE_DATA is returned
  // unless the buffer holds one more than the text.
  return CopyText(value, buffer, size);
}

namespace {

// Copies the name of the index-th installed product that `related` takes (given the open
// products key and the product's packed code) into product_code.
template <typename Related>
UINT EnumProductKeys(DWORD index, wchar_t* product_code, Related related) {
  HKEY products{};
  // A missing products key looks the same as having no products at all.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductsKey, 0, KEY_READ, &products) != ERROR_SUCCESS)
    return ERROR_NO_MORE_ITEMS;
  UINT result = ERROR_NO_MORE_ITEMS;
  DWORD matched = 0;
  std::wstring name;
  for (DWORD i = 0; RegEnumKeyExW(products, i, name) == ERROR_SUCCESS; ++i) {
    // Index counts only keys that pass both tests, so each call rescans from the first key.
    // Products added or removed between calls shift later indices.
    if (IsPackedGuid(name.c_str()) && related(products, name) && matched++ == index) {
      // Names that pass IsPackedGuid are 38 characters, so product_code receives 39 with the
      // terminator.
      std::copy(name.begin(), name.end(), product_code);
      product_code[name.size()] = L'\0';
      result = ERROR_SUCCESS;
      break;
    }
  }
  RegCloseKey(products);
  return result;
}

}  // namespace

UINT MsiEnumRelatedProductsW(const wchar_t* upgrade_code, DWORD reserved, DWORD index,
                             wchar_t* product_code) {
  if (!IsPackedGuid(upgrade_code) || reserved != 0 || !product_code)
    return ERROR_INVALID_PARAMETER;
  return EnumProductKeys(index, product_code, [&](HKEY products, const std::wstring& name) {
    HKEY key{};
    if (RegOpenKeyExW(products, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    std::wstring family;
    // The stored upgrade code is compared ASCII case-insensitively, so differently cased hex
    // digits still match.
    const bool related = ReadString(key, L"UpgradeCode", family) &&
                         AsciiEqualNoCase(family, std::wstring_view(upgrade_code));
    RegCloseKey(key);
    return related;
  });
}

UINT MsiEnumProductsW(DWORD index, wchar_t* product_code) {
  if (!product_code)
    return ERROR_INVALID_PARAMETER;
  // Every braced-code subkey counts, whatever values it holds.
  return EnumProductKeys(index, product_code, [](HKEY, const std::wstring&) { return true; });
}

UINT GetInstalledItems(const std::wstring& product_code, InstalledItems& items) {
  if (!IsPackedGuid(product_code.c_str()))
    return ERROR_INVALID_PARAMETER;
  const std::wstring path = std::wstring(kProductsKey) + L"\\" + product_code;
  HKEY key{};
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ERROR_UNKNOWN_PRODUCT;
  InstalledItems read;
  // Both lists must exist with REG_MULTI_SZ type. Otherwise items is left untouched and
  // ERROR_UNKNOWN_PROPERTY is returned.
  const bool found = ReadTexts(key, L"InstalledFiles", read.files) &&
                     ReadTexts(key, L"CreatedFolders", read.folders);
  RegCloseKey(key);
  if (!found)
    return ERROR_UNKNOWN_PROPERTY;
  items = std::move(read);
  return ERROR_SUCCESS;
}

UINT RegisterInstalledProduct(const std::wstring& product_code, const std::wstring& upgrade_code,
                              const std::map<std::wstring, std::wstring>& properties,
                              const InstalledItems* items) {
  if (!IsPackedGuid(product_code.c_str()) || !IsPackedGuid(upgrade_code.c_str()))
    return ERROR_INVALID_PARAMETER;
  std::wstring path = std::wstring(kProductsKey) + L"\\" + product_code;
  // The old key is removed first so values from an earlier registration cannot survive. Its result
  // is ignored because a missing key is the normal case.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  HKEY key{};
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    return static_cast<UINT>(status);
  // UpgradeCode is written before the properties, so a property with that name replaces it.
  status = WriteString(key, L"UpgradeCode", upgrade_code);
  for (const auto& [name, value] : properties) {
    // Writing stops at the first failure. Values already written stay in the new key, and that
    // failure's status is returned.
    if (status == ERROR_SUCCESS)
      status = WriteString(key, name, value);
  }
  if (items && status == ERROR_SUCCESS)
    status = WriteTexts(key, L"InstalledFiles", items->files);
  if (items && status == ERROR_SUCCESS)
    status = WriteTexts(key, L"CreatedFolders", items->folders);
  RegCloseKey(key);
  return static_cast<UINT>(status);
}

UINT RemoveInstalledProduct(const std::wstring& product_code) {
  if (!IsPackedGuid(product_code.c_str()))
    return ERROR_INVALID_PARAMETER;
  std::wstring path = std::wstring(kProductsKey) + L"\\" + product_code;
  LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  // A product that is not registered reports ERROR_UNKNOWN_PRODUCT, the same code the readers
  // give.
  return status == ERROR_FILE_NOT_FOUND ? ERROR_UNKNOWN_PRODUCT : static_cast<UINT>(status);
}

}  // namespace Quillbeacon::Platform
