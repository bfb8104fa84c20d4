// The package reader's own reading, with libmsi in its process (see InstallerPackage.h).
#include <utility>
#include <vector>

#include "LibCommon/Unicode.h"
#include "LibSystem/ClientDescription.h"
#include "LibSystem/InstallerPackage.h"
#include "Platform/Base/Ascii.h"

namespace Quillbeacon::System {
namespace {

using Platform::MSIHANDLE;
using Platform::PMSIHANDLE;
using Platform::UINT;

// Opens a view on a query without parameters and runs it.
UINT OpenQuery(MSIHANDLE database, const wchar_t* query, PMSIHANDLE& view) {
  UINT result = Platform::MsiDatabaseOpenViewW(database, query, view.put());
  if (result != Platform::ERROR_SUCCESS)
    return result;
  return Platform::MsiViewExecute(view.get(), 0);
}

std::wstring Field(MSIHANDLE record, UINT field) {
  std::wstring text;
  GetMsiProperty(record, field, text);
  return text;
}

// Each row of the query made into a Row; nothing when the query cannot run.
template <typename Row, typename Make>
std::optional<std::vector<Row>> ReadRows(MSIHANDLE database, const wchar_t* query, Make make) {
  PMSIHANDLE view;
  if (OpenQuery(database, query, view) != Platform::ERROR_SUCCESS)
    return std::nullopt;
  std::vector<Row> rows;
  for (;;) {
    PMSIHANDLE record;
    if (Platform::MsiViewFetch(view.get(), record.put()) != Platform::ERROR_SUCCESS)
      break;
    rows.push_back(make(record.get()));
  }
  return rows;
}

// Appends a stream field, 256 bytes at a time; false once `bytes` would pass the limit.
bool ReadStream(MSIHANDLE record, UINT field, std::string& bytes, std::size_t limit) {
  char buffer[256];
  Platform::DWORD size = sizeof buffer;
  // The request keeps the size of the last chunk, as the reader answers it.
  while (Platform::MsiRecordReadStream(record, field, buffer, &size) == Platform::ERROR_SUCCESS &&
         size > 0) {
    if (bytes.size() + size > limit)
      return false;
    bytes.append(buffer, size);
  }
  return true;
}

// Every stream whose name is `name` in any letter case, appended; "" when they pass the limit.
std::string ReadStreams(MSIHANDLE database, const std::wstring& name, std::size_t limit) {
  PMSIHANDLE view;
  if (OpenQuery(database, L"SELECT `Name`, `Data` FROM _Streams", view) != Platform::ERROR_SUCCESS)
    return {};
  const std::wstring wanted = Platform::AsciiLowered(name);
  std::string bytes;
  for (;;) {
    PMSIHANDLE record;
    if (Platform::MsiViewFetch(view.get(), record.put()) != Platform::ERROR_SUCCESS)
      break;
    if (Platform::AsciiLowered(Field(record.get(), 1)) == wanted &&
        !ReadStream(record.get(), 2, bytes, limit))
      return {};
  }
  return bytes;
}

}  // namespace

// Here rather than beside the other installer helpers: only the reader reads records, and a
// program that never reads a package itself then links no libmsi.
Platform::UINT GetMsiProperty(Platform::MSIHANDLE record, Platform::UINT field, std::wstring& out) {
  wchar_t empty[1] = {L'\0'};
  Platform::DWORD size = 0;
  Platform::UINT result = Platform::MsiRecordGetStringW(record, field, empty, &size);
  if (result != Platform::ERROR_MORE_DATA)
    return result;
  std::vector<wchar_t> buffer(static_cast<std::size_t>(size) + 1);
  size += 1;
  result = Platform::MsiRecordGetStringW(record, field, buffer.data(), &size);
  if (result == Platform::ERROR_SUCCESS)
    out.assign(buffer.data(), size);
  return result;
}

std::optional<InstallerPackage> ReadInstallerPackageInProcess(const std::filesystem::path& path,
                                                              const std::wstring& stream,
                                                              std::size_t stream_limit) {
  PMSIHANDLE database;
  if (Platform::MsiOpenDatabaseW(FromPath(path).c_str(), Platform::MSIDBOPEN_READONLY,
                                 database.put()) != Platform::ERROR_SUCCESS)
    return std::nullopt;
  const MSIHANDLE db = database.get();
  InstallerPackage package;
  using Property = std::pair<std::wstring, std::wstring>;
  const auto properties =
      ReadRows<Property>(db, L"SELECT `Property`, `Value` FROM `Property`",
                         [](MSIHANDLE row) { return Property(Field(row, 1), Field(row, 2)); });
  if (properties)
    package.properties.insert(properties->begin(), properties->end());
  package.registry_signatures = ReadRows<RegistrySignature>(
      db, L"SELECT `Signature_`, `Root`, `Key`, `Name`, `Type` FROM RegLocator", [](MSIHANDLE row) {
        return RegistrySignature{Field(row, 1), Platform::MsiRecordGetInteger(row, 2),
                                 Field(row, 3), Field(row, 4),
                                 Platform::MsiRecordGetInteger(row, 5)};
      });
  package.property_searches = ReadRows<PropertySearch>(
      db, L"SELECT `Property`, `Signature_` FROM AppSearch", [](MSIHANDLE row) {
        return PropertySearch{Field(row, 1), Field(row, 2)};
      });
  package.launch_conditions = ReadRows<std::wstring>(db, L"SELECT `Condition` FROM LaunchCondition",
                                                     [](MSIHANDLE row) { return Field(row, 1); });
  if (!stream.empty())
    package.stream = ReadStreams(db, stream, stream_limit);
  return package;
}

std::optional<std::vector<std::vector<std::wstring>>> ReadPackageTableInProcess(
    const std::filesystem::path& path, const std::wstring& query, std::size_t columns) {
  PMSIHANDLE database;
  if (Platform::MsiOpenDatabaseW(FromPath(path).c_str(), Platform::MSIDBOPEN_READONLY,
                                 database.put()) != Platform::ERROR_SUCCESS)
    return std::nullopt;
  return ReadRows<std::vector<std::wstring>>(database.get(), query.c_str(),
                                             [columns](MSIHANDLE row) {
                                               std::vector<std::wstring> fields;
                                               for (UINT field = 1; field <= columns; ++field)
                                                 fields.push_back(Field(row, field));
                                               return fields;
                                             });
}

}  // namespace Quillbeacon::System
