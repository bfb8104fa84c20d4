/*
 * Reads an installer package through a separate reader program. The program is the one named in
 * PackageReading, or PackageReader beside the running executable. It gets the package path, the
 * stream name and the stream limit, and writes back a JSON answer with an optional "package"
 * object and a "messages" list. FormatPackageAnswer writes that answer and Parse reads it back,
 * with the binary stream carried as lower-case hexadecimal and tables in JSON null stay absent.
 * Every failure, whether the reader could not run, hit a limit or wrote no parsable answer, is
 * raised as Exception through ReaderFailed.
 */
#include "LibSystem/InstallerPackage.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/JSON.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Process.h"
#include "Platform/Base/ProcessFacts.h"

namespace Quillbeacon::System {
namespace {

constexpr const char* kReaderName = "PackageReader";
constexpr const wchar_t* kDigits = L"0123456789abcdef";

// Two lower-case digits per byte, high nibble first: bytes 0x0a and 0xff give "0aff".
std::wstring ToHex(const std::string& bytes) {
  std::wstring text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += kDigits[value >> 4];
    text += kDigits[value & 15];
  }
  return text;
}

// [[noreturn]]: every failure path that reaches it leaves by the raised Exception.
[[noreturn]] void ReaderFailed(const std::wstring& why) {
  Raise(Exception(L"The package reader failed: " + why));
}

// Text that is not an answer; not logged here, as a reader's crash explains it better.
struct NotAnAnswer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Only lower-case digits are accepted, matching what ToHex writes; "0A" is refused.
int HexValue(wchar_t digit) {
  if (digit >= L'0' && digit <= L'9')
    return digit - L'0';
  if (digit >= L'a' && digit <= L'f')
    return digit - L'a' + 10;
  throw NotAnAnswer("the stream is not hexadecimal");
}

// An odd length is refused before the loop, which reads text[i + 1]; "0aff" becomes the two bytes
// 0x0a and 0xff.
std::string FromHex(const std::wstring& text) {
  if (text.size() % 2 != 0)
    throw NotAnAnswer("the stream is not hexadecimal");
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2)
    bytes += static_cast<char>(HexValue(text[i]) << 4 | HexValue(text[i + 1]));
  return bytes;
}

// Only whole numbers in int's range pass; 2.5 and 3e10 both raise NotAnAnswer.
int Integer(const json::ConstElement& value) {
  const double number = value.AsNumber();
  if (std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max())
    throw NotAnAnswer("a column is not an integer");
  return static_cast<int>(number);
}

// The rows of a table's member: nothing for null, else each row an array of `columns` values.
template <typename Row, typename Make>
std::optional<std::vector<Row>> Rows(const json::Object& package, const wchar_t* member,
                                     std::size_t columns, Make make) {
  // A JSON null gives nullopt, while an empty array gives an empty vector, so the two stay
  // distinct after a round trip.
  if (package[member].IsNull())
    return std::nullopt;
  const json::Array rows = package[member].AsArray();
  std::vector<Row> read;
  for (std::size_t i = 0; i < rows.Size(); ++i) {
    const json::Array row = rows[i].AsArray();
    if (row.Size() != columns)
      throw NotAnAnswer("a row has the wrong size");
    read.push_back(make(row));
  }
  return read;
}

// The inverse of Rows: nullopt becomes JSON null, and a vector becomes an array of the rows
// `write` builds.
template <typename Row, typename Write>
json::Value RowsValue(const std::optional<std::vector<Row>>& rows, Write write) {
  if (!rows)
    return json::Value();
  json::Array array;
  for (const Row& row : *rows)
    array.Insert(write(row));
  return array;
}

// Throws std::runtime_error (json::Exception or NotAnAnswer) for text that is not an answer.
std::optional<InstallerPackage> Parse(const std::wstring& text,
                                      std::vector<std::wstring>& messages) {
  // json::Parse throws before `messages` is cleared, so text that does not parse leaves the
  // caller's messages unchanged.
  const json::Object answer = json::Parse(text);
  messages.clear();
  if (answer.Has(L"messages")) {
    const json::Array said = answer[L"messages"].AsArray();
    for (std::size_t i = 0; i < said.Size(); ++i)
      messages.push_back(said[i].AsString());
  }
  // A null package still returns the messages read above.
  if (answer[L"package"].IsNull())
    return std::nullopt;
  const json::Object read = answer[L"package"].AsObject();
  InstallerPackage package;
  // Every property value must be a string; any other type raises.
  const json::Object properties = read[L"properties"].AsObject();
  for (const std::wstring& name : properties.Names())
    package.properties[name] = properties[name].AsString();
  package.registry_signatures =
      Rows<RegistrySignature>(read, L"registry_signatures", 5, [](const json::Array& row) {
        return RegistrySignature{row[0].AsString(), Integer(row[1]), row[2].AsString(),
                                 row[3].AsString(), Integer(row[4])};
      });
  package.property_searches =
      Rows<PropertySearch>(read, L"property_searches", 2, [](const json::Array& row) {
        return PropertySearch{row[0].AsString(), row[1].AsString()};
      });
  // Launch conditions are plain strings rather than rows of columns, so they are read here rather
  // than through Rows.
  if (!read[L"launch_conditions"].IsNull()) {
    const json::Array conditions = read[L"launch_conditions"].AsArray();
    package.launch_conditions.emplace();
    for (std::size_t i = 0; i < conditions.Size(); ++i)
      package.launch_conditions->push_back(conditions[i].AsString());
  }
  package.stream = FromHex(read[L"stream"].AsString());
  return package;
}

}  // namespace

std::wstring FormatPackageAnswer(const std::optional<InstallerPackage>& package,
                                 const std::vector<std::wstring>& messages) {
  json::Object answer;
  // The messages below are written in both cases, even when the list is empty.
  if (!package) {
    answer[L"package"] = json::Value();
  } else {
    json::Object read;
    json::Object properties;
    for (const auto& [name, value] : package->properties)
      properties[name] = value;
    read[L"properties"] = properties;
    read[L"registry_signatures"] =
        RowsValue(package->registry_signatures, [](const RegistrySignature& row) {
          json::Array values;
          values.Insert(row.signature);
          values.Insert(row.root);
          values.Insert(row.key);
          values.Insert(row.name);
          values.Insert(row.type);
          return values;
        });
    read[L"property_searches"] =
        RowsValue(package->property_searches, [](const PropertySearch& row) {
          json::Array values;
          values.Insert(row.property);
          values.Insert(row.signature);
          return values;
        });
    read[L"launch_conditions"] = RowsValue(
        package->launch_conditions, [](const std::wstring& row) { return json::Value(row); });
    read[L"stream"] = ToHex(package->stream);
    answer[L"package"] = read;
  }
  json::Array said;
  for (const std::wstring& message : messages)
    said.Insert(message);
  answer[L"messages"] = said;
  return json::ToString(answer);
}

std::optional<InstallerPackage> ParsePackageAnswer(const std::wstring& text,
                                                   std::vector<std::wstring>& messages) {
  // Every parse failure becomes Exception; ReaderFailed never returns, so control does not run
  // past the catch.
  try {
    return Parse(text, messages);
  } catch (const std::runtime_error& error) {
    ReaderFailed(FromUtf8Lenient(error.what()));
  }
}

std::optional<InstallerPackage> ReadInstallerPackage(const std::filesystem::path& path,
                                                     const PackageReading& reading) {
  // An empty `reading.reader` means PackageReader beside the running executable.
  const std::filesystem::path reader =
      reading.reader.empty()
          ? std::filesystem::path(Platform::GetProcessImagePath()).parent_path() / kReaderName
          : reading.reader;
  std::wstring output;
  bool cut_short = false;
  // The stream limit goes to the reader as decimal text; `cut_short` is set when the time or
  // output limit stopped it.
  const Win32::ExitCode exit_code = Win32::CreateProcessWithPipes(
      FromPath(reader), {FromPath(path), reading.stream, std::to_wstring(reading.stream_limit)},
      L"", output, reading.time_limit, reading.output_limit, &cut_short);
  // A limit is reported ahead of the exit code, since a reader stopped by a limit has no answer
  // worth parsing.
  if (cut_short)
    ReaderFailed(L"no answer within the limits");
  // An empty exit code means the process could not be started.
  if (!exit_code)
    ReaderFailed(L"it could not be run");
  // A whole answer stands however the reader ended after writing it; one that a crash cut off
  // does not parse.
  std::vector<std::wstring> messages;
  std::optional<InstallerPackage> package;
  try {
    package = Parse(output, messages);
  } catch (const std::runtime_error& error) {
    // When the answer does not parse, a non-zero exit code is reported in place of the parse
    // error; an answer that parses is accepted whatever the exit code.
    ReaderFailed(*exit_code != 0 ? L"exit code " + std::to_wstring(*exit_code)
                                 : FromUtf8Lenient(error.what()));
  }
  // The reader's messages are logged at level 4, and only after the answer has parsed.
  for (const std::wstring& message : messages)
    QB_LOG(4) << L"Package reader: " << message;
  return package;
}

}  // namespace Quillbeacon::System
