// reg: reads and writes the registry store from set-up scripts and tests.
//
//   reg add    KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]
//   reg query  KEY [/v NAME | /ve]
//   reg delete KEY [/v NAME | /ve] [/f]
//
// KEY begins with HKCU, HKLM or HKCR (or the long names). Without /v or /ve, add creates the
// key, query lists its values and sub-keys, and delete removes the key with everything below
// it. DWORD data is decimal or 0x-hexadecimal, binary data is hexadecimal digits. Nothing is
// ever asked, so /f is accepted and ignored. Exit code 0 on success, 1 on failure (the reason
// on standard error).

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Registry/Registry.h"

namespace {

using namespace Quillbeacon;
using namespace Quillbeacon::Platform;

struct Usage {};

struct Failure {
  LSTATUS status;
};

void Check(LSTATUS status) {
  if (status != ERROR_SUCCESS)
    throw Failure{status};
}

struct KeyName {
  HKEY root;
  std::wstring path;
};

KeyName ParseKey(const std::string& text) {
  const auto slash = text.find('\\');
  const std::string root = text.substr(0, slash);
  KeyName key{};
  if (AsciiEqualNoCase(root, "HKCU") || AsciiEqualNoCase(root, "HKEY_CURRENT_USER")) {
    key.root = HKEY_CURRENT_USER;
  } else if (AsciiEqualNoCase(root, "HKLM") || AsciiEqualNoCase(root, "HKEY_LOCAL_MACHINE")) {
    key.root = HKEY_LOCAL_MACHINE;
  } else if (AsciiEqualNoCase(root, "HKCR") || AsciiEqualNoCase(root, "HKEY_CLASSES_ROOT")) {
    key.root = HKEY_CLASSES_ROOT;
  } else {
    throw Usage{};
  }
  if (slash != std::string::npos)
    key.path = FromUtf8(text.substr(slash + 1));
  return key;
}

struct Options {
  std::optional<std::wstring> value;  // an empty name is the default value
  std::string type = "REG_SZ";
  std::string data;
};

Options ParseOptions(const std::vector<std::string>& args, std::size_t from, bool allow_data) {
  Options options;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (AsciiEqualNoCase(arg, "/v") && has_next) {
      options.value = FromUtf8(args[++i]);
    } else if (AsciiEqualNoCase(arg, "/ve")) {
      options.value = std::wstring();
    } else if (AsciiEqualNoCase(arg, "/t") && has_next && allow_data) {
      options.type = args[++i];
    } else if (AsciiEqualNoCase(arg, "/d") && has_next && allow_data) {
      options.data = args[++i];
    } else if (!AsciiEqualNoCase(arg, "/f")) {
      throw Usage{};
    }
  }
  return options;
}

std::vector<BYTE> Encode(const Options& options, DWORD& type) {
  if (AsciiEqualNoCase(options.type, "REG_SZ") || AsciiEqualNoCase(options.type, "REG_EXPAND_SZ")) {
    type = AsciiEqualNoCase(options.type, "REG_SZ") ? REG_SZ : REG_EXPAND_SZ;
    const std::string bytes = ToUtf16Le(FromUtf8(options.data)) + std::string(2, '\0');
    return std::vector<BYTE>(bytes.begin(), bytes.end());
  }
  if (AsciiEqualNoCase(options.type, "REG_DWORD")) {
    type = REG_DWORD;
    std::size_t used = 0;
    const unsigned long long number = std::stoull(options.data, &used, 0);
    if (used != options.data.size() || number > 0xFFFFFFFFull || options.data[0] == '-') {
      throw Usage{};
    }
    const auto value = static_cast<std::uint32_t>(number);
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
  }
  if (AsciiEqualNoCase(options.type, "REG_BINARY")) {
    type = REG_BINARY;
    if (options.data.size() % 2 != 0)
      throw Usage{};
    std::vector<BYTE> bytes;
    for (std::size_t i = 0; i < options.data.size(); i += 2) {
      std::size_t used = 0;
      const std::string pair = options.data.substr(i, 2);
      const unsigned long byte = std::stoul(pair, &used, 16);
      if (used != 2)
        throw Usage{};
      bytes.push_back(static_cast<BYTE>(byte));
    }
    return bytes;
  }
  throw Usage{};
}

std::string TypeName(DWORD type) {
  switch (type) {
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    default:
      return "REG_" + std::to_string(type);
  }
}

std::string Describe(DWORD type, const std::vector<BYTE>& data) {
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::string bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(data.size() % 2));
    if (bytes.size() >= 2 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0) {
      bytes.resize(bytes.size() - 2);
    }
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<char16_t>(static_cast<BYTE>(bytes[2 * i]) |
                                       (static_cast<BYTE>(bytes[2 * i + 1]) << 8));
    }
    std::wstring text;
    for (char16_t unit : units)
      text += static_cast<wchar_t>(unit);
    return ToUtf8Lenient(text);
  }
  char buffer[16];
  if (type == REG_DWORD && data.size() >= 4) {
    const std::uint32_t value =
        data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    std::snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
  }
  std::string hex;
  for (BYTE byte : data) {
    std::snprintf(buffer, sizeof buffer, "%02X", byte);
    hex += buffer;
  }
  return hex;
}

void PrintValue(const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
  std::cout << "    " << (name.empty() ? "(Default)" : ToUtf8Lenient(name)) << "    "
            << TypeName(type) << "    " << Describe(type, data) << "\n";
}

class Key {
 public:
  Key(const KeyName& name, bool create, REGSAM access) {
    if (create) {
      Check(RegCreateKeyExW(name.root, name.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            access, nullptr, &key_, nullptr));
    } else {
      Check(RegOpenKeyExW(name.root, name.path.c_str(), 0, access, &key_));
    }
  }
  ~Key() { RegCloseKey(key_); }
  HKEY get() const { return key_; }

 private:
  HKEY key_{};
};

int Add(const KeyName& name, const Options& options) {
  Key key(name, true, KEY_ALL_ACCESS);
  if (options.value) {
    DWORD type = REG_SZ;
    const auto data = Encode(options, type);
    Check(RegSetValueExW(key.get(), options.value->c_str(), 0, type, data.data(),
                         static_cast<DWORD>(data.size())));
  }
  return 0;
}

int Query(const KeyName& name, const std::string& shown, const Options& options) {
  Key key(name, false, KEY_READ);
  std::cout << "\n" << shown << "\n";
  if (options.value) {
    DWORD type = 0;
    DWORD size = 0;
    Check(RegQueryValueExW(key.get(), options.value->c_str(), nullptr, &type, nullptr, &size));
    std::vector<BYTE> data(size);
    Check(RegQueryValueExW(key.get(), options.value->c_str(), nullptr, &type, data.data(), &size));
    data.resize(size);
    PrintValue(*options.value, type, data);
    return 0;
  }
  // Only the end of the list ends a listing: a store that cannot be read is a failure, not an
  // empty key.
  std::wstring value_name;
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS status;
  for (DWORD i = 0;
       (status = RegEnumValueW(key.get(), i, value_name, &type, &data)) == ERROR_SUCCESS; ++i) {
    PrintValue(value_name, type, data);
  }
  if (status != ERROR_NO_MORE_ITEMS)
    Check(status);
  std::wstring sub_key;
  for (DWORD i = 0; (status = RegEnumKeyExW(key.get(), i, sub_key)) == ERROR_SUCCESS; ++i) {
    if (i == 0)
      std::cout << "\n";
    std::cout << shown << "\\" << ToUtf8Lenient(sub_key) << "\n";
  }
  if (status != ERROR_NO_MORE_ITEMS)
    Check(status);
  return 0;
}

int Delete(const KeyName& name, const Options& options) {
  if (options.value) {
    Key key(name, false, KEY_SET_VALUE);
    Check(RegDeleteValueW(key.get(), options.value->c_str()));
    return 0;
  }
  if (name.path.empty())
    throw Usage{};
  Check(RegDeleteTreeW(name.root, name.path.c_str()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  try {
    if (args.size() < 3)
      throw Usage{};
    const KeyName key = ParseKey(args[2]);
    if (AsciiEqualNoCase(args[1], "add"))
      return Add(key, ParseOptions(args, 3, true));
    if (AsciiEqualNoCase(args[1], "query"))
      return Query(key, args[2], ParseOptions(args, 3, false));
    if (AsciiEqualNoCase(args[1], "delete"))
      return Delete(key, ParseOptions(args, 3, false));
    throw Usage{};
  } catch (const Failure& failure) {
    std::cerr << "ERROR: " << ToUtf8Lenient(GetErrorMessage(failure.status)) << "\n";
  } catch (const std::exception&) {
    std::cerr << "ERROR: Invalid syntax.\n";
  } catch (const Usage&) {
    std::cerr << "ERROR: Invalid syntax.\n"
              << "Usage: reg add|query|delete KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n";
  }
  return 1;
}
