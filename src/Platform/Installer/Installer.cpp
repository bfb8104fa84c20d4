#include "Platform/Installer/Installer.h"

#include <libmsi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "LibCommon/Unicode.h"
#include "Platform/Base/Ascii.h"
#include "Platform/Registry/Registry.h"

namespace Quillbeacon::Platform {
namespace {

constexpr const wchar_t* kProductsKey = L"Software\\Installer\\Products";

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object)
      g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct Database {
  GObjectPtr<LibmsiDatabase> db;
};

struct View {
  GObjectPtr<LibmsiQuery> query;
  bool executed = false;
};

struct Record {
  GObjectPtr<LibmsiRecord> record;
  // A stream field is read from where the last read stopped.
  std::map<UINT, GObjectPtr<GInputStream>> streams;
};

using Object = std::variant<Database, View, Record>;

// The handle table. Views and records keep their database alive through libmsi's own
// references, so closing the database handle first is harmless.
struct Table {
  std::mutex mutex;
  std::map<MSIHANDLE, Object> objects;
  MSIHANDLE next = 1;

  MSIHANDLE Add(Object object) {
    while (next == 0 || objects.count(next))
      ++next;
    MSIHANDLE handle = next++;
    objects.emplace(handle, std::move(object));
    return handle;
  }
  template <typename T>
  T* Find(MSIHANDLE handle) {
    auto found = objects.find(handle);
    return found == objects.end() ? nullptr : std::get_if<T>(&found->second);
  }
};

Table& Handles() {
  static Table table;
  return table;
}

void ClearError(GError*& error) {
  if (error)
    g_error_free(error);
  error = nullptr;
}

// Copies text with the shared buffer rules of the string getters.
UINT CopyText(const std::wstring& text, wchar_t* buffer, DWORD* size) {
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

bool IsHex(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
bool IsPackedGuid(const wchar_t* text) {
  if (!text)
    return false;
  std::wstring_view code(text);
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
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ)
    return false;
  std::vector<BYTE> data(size);
  if (RegQueryValueExW(key, name, nullptr, nullptr, data.data(), &size) != ERROR_SUCCESS)
    return false;
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data.data(), text.size() * 2);
  while (!text.empty() && text.back() == u'\0')
    text.pop_back();
  value = FromUtf16(text);
  return true;
}

LSTATUS WriteString(HKEY key, const std::wstring& name, const std::wstring& value) {
  std::u16string text = ToUtf16(value);
  text.push_back(u'\0');
  return RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                        static_cast<DWORD>(text.size() * 2));
}

}  // namespace

UINT MsiOpenDatabaseW(const wchar_t* path, const wchar_t* persist, MSIHANDLE* database) {
  if (!path || !database || persist != MSIDBOPEN_READONLY)
    return ERROR_INVALID_PARAMETER;
  *database = 0;
  std::string file = ToUtf8Lenient(path);
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  GError* error = nullptr;
  GObjectPtr<LibmsiDatabase> db(
      libmsi_database_new(file.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &error));
  ClearError(error);
  if (!db)
    return ERROR_OPEN_FAILED;
  *database = table.Add(Database{std::move(db)});
  return ERROR_SUCCESS;
}

UINT MsiDatabaseOpenViewW(MSIHANDLE database, const wchar_t* query, MSIHANDLE* view) {
  if (!query || !view)
    return ERROR_INVALID_PARAMETER;
  *view = 0;
  std::string sql = ToUtf8Lenient(query);
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  Database* db = table.Find<Database>(database);
  if (!db)
    return ERROR_INVALID_HANDLE;
  GError* error = nullptr;
  GObjectPtr<LibmsiQuery> prepared(libmsi_query_new(db->db.get(), sql.c_str(), &error));
  ClearError(error);
  if (!prepared)
    return ERROR_BAD_QUERY_SYNTAX;
  *view = table.Add(View{std::move(prepared), false});
  return ERROR_SUCCESS;
}

UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE parameters) {
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  View* found = table.Find<View>(view);
  if (!found)
    return ERROR_INVALID_HANDLE;
  LibmsiRecord* record = nullptr;
  if (parameters) {
    Record* params = table.Find<Record>(parameters);
    if (!params)
      return ERROR_INVALID_HANDLE;
    record = params->record.get();
  }
  GError* error = nullptr;
  bool done = libmsi_query_execute(found->query.get(), record, &error);
  ClearError(error);
  if (!done)
    return ERROR_FUNCTION_FAILED;
  found->executed = true;
  return ERROR_SUCCESS;
}

UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record) {
  if (!record)
    return ERROR_INVALID_PARAMETER;
  *record = 0;
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  View* found = table.Find<View>(view);
  if (!found)
    return ERROR_INVALID_HANDLE;
  if (!found->executed)
    return ERROR_FUNCTION_FAILED;
  GError* error = nullptr;
  GObjectPtr<LibmsiRecord> row(libmsi_query_fetch(found->query.get(), &error));
  // The end of the rows comes without an error.
  bool failed = error != nullptr;
  ClearError(error);
  if (!row)
    return failed ? ERROR_FUNCTION_FAILED : ERROR_NO_MORE_ITEMS;
  *record = table.Add(Record{std::move(row), {}});
  return ERROR_SUCCESS;
}

MSIHANDLE MsiCreateRecord(UINT fields) {
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  GObjectPtr<LibmsiRecord> record(libmsi_record_new(fields));
  if (!record)
    return 0;
  return table.Add(Record{std::move(record), {}});
}

UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, const wchar_t* value) {
  std::string text = ToUtf8Lenient(value ? value : L"");
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  Record* found = table.Find<Record>(record);
  if (!found)
    return ERROR_INVALID_HANDLE;
  if (!libmsi_record_set_string(found->record.get(), field, text.c_str()))
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value) {
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  Record* found = table.Find<Record>(record);
  if (!found)
    return ERROR_INVALID_HANDLE;
  if (!libmsi_record_set_int(found->record.get(), field, value))
    return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

UINT MsiRecordGetStringW(MSIHANDLE record, UINT field, wchar_t* buffer, DWORD* size) {
  std::wstring text;
  {
    Table& table = Handles();
    std::lock_guard guard(table.mutex);
    Record* found = table.Find<Record>(record);
    if (!found)
      return ERROR_INVALID_HANDLE;
    if (field > libmsi_record_get_field_count(found->record.get()))
      return ERROR_INVALID_PARAMETER;
    gchar* value = libmsi_record_get_string(found->record.get(), field);
    if (value) {
      text = FromUtf8Lenient(value);
      g_free(value);
    }
  }
  return CopyText(text, buffer, size);
}

int MsiRecordGetInteger(MSIHANDLE record, UINT field) {
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  Record* found = table.Find<Record>(record);
  if (!found || field > libmsi_record_get_field_count(found->record.get()) ||
      libmsi_record_is_null(found->record.get(), field))
    return MSI_NULL_INTEGER;
  return libmsi_record_get_int(found->record.get(), field);
}

UINT MsiRecordReadStream(MSIHANDLE record, UINT field, char* buffer, DWORD* size) {
  if (!buffer || !size)
    return ERROR_INVALID_PARAMETER;
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  Record* found = table.Find<Record>(record);
  if (!found)
    return ERROR_INVALID_HANDLE;
  auto stream = found->streams.find(field);
  if (stream == found->streams.end()) {
    if (field == 0 || field > libmsi_record_get_field_count(found->record.get()))
      return ERROR_INVALID_PARAMETER;
    GObjectPtr<GInputStream> opened(libmsi_record_get_stream(found->record.get(), field));
    if (!opened)
      return ERROR_INVALID_DATATYPE;
    stream = found->streams.emplace(field, std::move(opened)).first;
  }
  GError* error = nullptr;
  gssize read = g_input_stream_read(stream->second.get(), buffer, *size, nullptr, &error);
  ClearError(error);
  if (read < 0) {
    *size = 0;
    return ERROR_FUNCTION_FAILED;
  }
  *size = static_cast<DWORD>(read);
  return ERROR_SUCCESS;
}

UINT MsiCloseHandle(MSIHANDLE handle) {
  if (handle == 0)
    return ERROR_SUCCESS;
  Object closed;
  {
    Table& table = Handles();
    std::lock_guard guard(table.mutex);
    auto found = table.objects.find(handle);
    if (found == table.objects.end())
      return ERROR_INVALID_HANDLE;
    closed = std::move(found->second);
    table.objects.erase(found);
    // libmsi is released under the lock, as every other use of it.
    closed = Object();
  }
  return ERROR_SUCCESS;
}

UINT MsiGetProductInfoW(const wchar_t* product, const wchar_t* property, wchar_t* buffer,
                        DWORD* size) {
  if (!IsPackedGuid(product) || !property || !*property)
    return ERROR_INVALID_PARAMETER;
  std::wstring path = std::wstring(kProductsKey) + L"\\" + product;
  HKEY key{};
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ERROR_UNKNOWN_PRODUCT;
  std::wstring value;
  bool found = ReadString(key, property, value);
  RegCloseKey(key);
  if (!found)
    return ERROR_UNKNOWN_PROPERTY;
  return CopyText(value, buffer, size);
}

UINT MsiEnumRelatedProductsW(const wchar_t* upgrade_code, DWORD reserved, DWORD index,
                             wchar_t* product_code) {
  if (!IsPackedGuid(upgrade_code) || reserved != 0 || !product_code)
    return ERROR_INVALID_PARAMETER;
  HKEY products{};
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductsKey, 0, KEY_READ, &products) != ERROR_SUCCESS)
    return ERROR_NO_MORE_ITEMS;
  UINT result = ERROR_NO_MORE_ITEMS;
  DWORD matched = 0;
  std::wstring name;
  for (DWORD i = 0; RegEnumKeyExW(products, i, name) == ERROR_SUCCESS; ++i) {
    if (!IsPackedGuid(name.c_str()))
      continue;
    HKEY key{};
    if (RegOpenKeyExW(products, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      continue;
    std::wstring family;
    bool related = ReadString(key, L"UpgradeCode", family) &&
                   AsciiEqualNoCase(family, std::wstring_view(upgrade_code));
    RegCloseKey(key);
    if (related && matched++ == index) {
      std::copy(name.begin(), name.end(), product_code);
      product_code[name.size()] = L'\0';
      result = ERROR_SUCCESS;
      break;
    }
  }
  RegCloseKey(products);
  return result;
}

UINT RegisterInstalledProduct(const std::wstring& product_code, const std::wstring& upgrade_code,
                              const std::map<std::wstring, std::wstring>& properties) {
  if (!IsPackedGuid(product_code.c_str()) || !IsPackedGuid(upgrade_code.c_str()))
    return ERROR_INVALID_PARAMETER;
  std::wstring path = std::wstring(kProductsKey) + L"\\" + product_code;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  HKEY key{};
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    return static_cast<UINT>(status);
  status = WriteString(key, L"UpgradeCode", upgrade_code);
  for (const auto& [name, value] : properties) {
    if (status == ERROR_SUCCESS)
      status = WriteString(key, name, value);
  }
  RegCloseKey(key);
  return static_cast<UINT>(status);
}

UINT RemoveInstalledProduct(const std::wstring& product_code) {
  if (!IsPackedGuid(product_code.c_str()))
    return ERROR_INVALID_PARAMETER;
  std::wstring path = std::wstring(kProductsKey) + L"\\" + product_code;
  LSTATUS status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  return status == ERROR_FILE_NOT_FOUND ? ERROR_UNKNOWN_PRODUCT : static_cast<UINT>(status);
}

}  // namespace Quillbeacon::Platform
