/*
 * Maps the Windows Installer handle calls onto libmsi. Each opened database, prepared query or
 * record is wrapped in a variant and stored in one process-wide table under a nonzero number.
 * Every call looks its handle up by the kind it expects while holding the table's mutex, so a view
 * handle passed where a record is expected answers ERROR_INVALID_HANDLE, just as an unknown number
 * does. A caller opens a database, opens a view on it, executes the view (optionally with a
 * parameter record), then fetches rows; each fetched row is a new record handle that the caller
 * must close. GLib log messages are rerouted once, before a database or record is first made.
 */
#include "Platform/Installer/Installer.h"

#include <libmsi.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"
#include "Platform/Installer/TextBuffer.h"

namespace Quillbeacon::Platform {
namespace {

// Releases the one GObject reference the owning pointer holds, so erasing an entry from the table
// frees its libmsi object.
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

// The opened streams are keyed by field number and live as long as the record, so later
// MsiRecordReadStream calls on the same field go on from where the last one stopped.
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

  // The caller must hold `mutex`. Zero is skipped because it means "no handle": failing calls set
  // their out handle to 0 and MsiCloseHandle ignores it. After `next` wraps past the largest
  // value, numbers still in use are skipped, e.g. with 1 and 2 open, the next handle is 3.
  MSIHANDLE Add(Object object) {
    while (next == 0 || objects.count(next))
      ++next;
    MSIHANDLE handle = next++;
    objects.emplace(handle, std::move(object));
    return handle;
  }
  // Null both for a number that is not in the table and for one that holds a different kind of
  // object.
  template <typename T>
  T* Find(MSIHANDLE handle) {
    auto found = objects.find(handle);
    return found == objects.end() ? nullptr : std::get_if<T>(&found->second);
  }
};

// A function-local static, built on first use, so any call may be the first one.
Table& Handles() {
  static Table table;
  return table;
}

struct Messages {
  std::mutex mutex;
  InstallerMessageHandler handler;
};

Messages& TheMessages() {
  static Messages messages;
  return messages;
}

// The handler is copied under the lock and called after the lock is released, so the handler may
// itself call SetInstallerMessageHandler without deadlocking. Example: domain "Libmsi" and message
// "bad file\n" become "Libmsi: bad file".
void OnLibraryMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  // As GLib's own handler does unless asked: the chatter below a message is dropped.
  if ((level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0)
    return;
  std::wstring text = FromUtf8Lenient(message != nullptr ? message : "");
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
    text.pop_back();
  if (domain != nullptr && *domain != '\0')
    text = FromUtf8Lenient(domain) + L": " + text;
  InstallerMessageHandler handler;
  {
    Messages& messages = TheMessages();
    std::lock_guard guard(messages.mutex);
    handler = messages.handler;
  }
  if (handler) {
    handler(text);
  } else {
    QB_LOG(4) << L"libmsi: " << text;
  }
}

// Before libmsi is first used: what it has to say about a damaged or foreign file is not a
// reason to end the process, whatever G_DEBUG asks (fatal-warnings, fatal-criticals).
void RouteLibraryMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    // After this call only the levels in G_LOG_FATAL_MASK stay fatal, whatever G_DEBUG added at
    // start-up.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK));
    g_log_set_default_handler(OnLibraryMessage, nullptr);
  });
}

// The error's details are dropped; every caller reports failure only through its status code.
void ClearError(GError*& error) {
  if (error)
    g_error_free(error);
  error = nullptr;
}

}  // namespace

void SetInstallerMessageHandler(InstallerMessageHandler handler) {
  Messages& messages = TheMessages();
  std::lock_guard guard(messages.mutex);
  messages.handler = std::move(handler);
}

// `persist` must be exactly MSIDBOPEN_READONLY, which is null; any other mode pointer is refused.
// *database stays 0 on every failure after the argument check.
UINT MsiOpenDatabaseW(const wchar_t* path, const wchar_t* persist, MSIHANDLE* database) {
  if (!path || !database || persist != MSIDBOPEN_READONLY)
    return ERROR_INVALID_PARAMETER;
  *database = 0;
  RouteLibraryMessages();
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

// The query text is converted before the lock is taken; the query is prepared under the lock so
// libmsi is used by one thread at a time.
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

// A `parameters` value of 0 executes without a record; any other value must name a record, or the
// call fails without touching the view.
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
  // Only a successful execute marks the view, and MsiViewFetch refuses views that are not marked.
  found->executed = true;
  return ERROR_SUCCESS;
}

// *record is 0 on every answer except ERROR_SUCCESS.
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
  // No row with an error is a failure; no row without one is the normal end of the rows.
  if (!row)
    return failed ? ERROR_FUNCTION_FAILED : ERROR_NO_MORE_ITEMS;
  *record = table.Add(Record{std::move(row), {}});
  return ERROR_SUCCESS;
}

// Answers 0 when libmsi cannot make the record. 0 is never a table handle, so later calls with it
// fail. Messages are routed here too, because a record can be the first libmsi object the process
// makes.
MSIHANDLE MsiCreateRecord(UINT fields) {
  RouteLibraryMessages();
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  GObjectPtr<LibmsiRecord> record(libmsi_record_new(fields));
  if (!record)
    return 0;
  return table.Add(Record{std::move(record), {}});
}

// A null value is stored as the empty string.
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

// Field 0 is allowed here, unlike in MsiRecordReadStream. A null field leaves the text empty. The
// copy into the caller's buffer happens after the lock is released.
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

// Answers MSI_NULL_INTEGER for a bad handle, for a field past the record's count and for a null
// field. Other fields get whatever libmsi's integer read answers.
int MsiRecordGetInteger(MSIHANDLE record, UINT field) {
  Table& table = Handles();
  std::lock_guard guard(table.mutex);
  Record* found = table.Find<Record>(record);
  if (!found || field > libmsi_record_get_field_count(found->record.get()) ||
      libmsi_record_is_null(found->record.get(), field))
    return MSI_NULL_INTEGER;
  return libmsi_record_get_int(found->record.get(), field);
}

// The stream is opened on the first read of a field and kept in `streams`; a field that holds no
// stream answers ERROR_INVALID_DATATYPE. Each call reads at most *size bytes, and a read of 0
// bytes marks the end.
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

// Closing a handle twice answers ERROR_INVALID_HANDLE the second time. Closing a record also frees
// any streams it opened.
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

}  // namespace Quillbeacon::Platform
