#include "Quillbeacon/UserData/WorkQueueTable.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibDatabase/Statement.h"

namespace Quillbeacon {

namespace {

using Database::Command;
using Database::Connection;
using Database::Query;
using Database::Transaction;

constexpr const wchar_t* kInsertTask = L"INSERT INTO work (bundle_guid,command,data) VALUES(?,?,?)";

// The commands are constants of the program, and the queries on `work` name them in their SQL
// rather than binding them. The planner weighs the partial index work_visible against each
// command a query compares; were that command bound, SQLite would compile the statement again
// at every use to look at the new value.
//
// The tasks Next hands out first, in the words of work_visible's condition: the planner uses a
// partial index for a query whose condition matches its own.
constexpr const wchar_t* kVisibleTasks =
    L"command='create_bundle' OR command='upload_scaled_photo' OR command='close_bundle'";

// `command='<command>'`, the command quoted as an SQL text.
std::wstring CommandIs(const wchar_t* command) {
  std::wstring condition = L"command='";
  for (const wchar_t* c = command; *c != L'\0'; ++c) {
    condition += *c;
    if (*c == L'\'')
      condition += L'\'';
  }
  return condition + L"'";
}

// Deletes the bundle's tasks of the commands.
void DropTasks(Connection& connection, const std::wstring& bundle_guid,
               std::initializer_list<const wchar_t*> commands) {
  std::wstring any;
  for (const wchar_t* command : commands)
    any += (any.empty() ? L"" : L" OR ") + CommandIs(command);
  connection.Execute(L"DELETE FROM work WHERE bundle_guid=? AND (" + any + L")", bundle_guid);
}

// Each row counts its own remaining photos through the index, instead of grouping the whole
// queue first: the cost of a summary stays flat however long the queue is.
constexpr const wchar_t* kSelectBundles =
    L"SELECT guid, photos, (SELECT COUNT(bundle_guid) FROM work WHERE "
    L"work.bundle_guid=bundles.guid AND command='upload_scaled_photo'), errors, message FROM "
    L"bundles";

void InsertTask(Connection& connection, const std::wstring& bundle_guid, const wchar_t* command,
                const std::wstring& data) {
  Command insert(connection, kInsertTask);
  insert.BindText(1, bundle_guid);
  insert.BindText(2, command);
  insert.BindText(3, data);
  insert.Step();
}

// A new data object holding only the member `name` copied from `source`, whatever its type.
json::Object CopyMember(const json::Object& source, const wchar_t* name) {
  json::Object data;
  data[name] = source[name].AsValue();
  return data;
}

// Truncated toward zero; a count beyond the 32-bit range is held at its end.
std::int32_t ToPhotoCount(double count) {
  const double whole = std::trunc(count);
  if (whole <= std::numeric_limits<std::int32_t>::min()) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (whole >= std::numeric_limits<std::int32_t>::max()) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(whole);
}

void InsertBundleRow(Database::Server& database, const std::wstring& bundle_guid,
                     const json::Object& request) {
  Connection connection(database);  // the caller's lock, entered again
  const json::Object summary = request[L"summary_data"].AsObject();
  const std::wstring message = summary[L"summary_message"].AsString();
  const std::int32_t photos = ToPhotoCount(summary[L"photo_count"].AsNumber());
  Command insert(connection, L"INSERT INTO bundles (guid,photos,errors,message) VALUES(?,?,?,?)");
  insert.BindText(1, bundle_guid);
  insert.BindInt(2, photos);
  insert.BindInt(3, 0);
  insert.BindText(4, message);
  insert.Step();
}

std::int32_t CountTasks(Connection& connection, const std::wstring& bundle_guid,
                        const wchar_t* command) {
  Query query(connection,
              L"SELECT COUNT(bundle_guid) FROM work WHERE bundle_guid=? AND " + CommandIs(command));
  query.BindText(1, bundle_guid);
  return query.Step() ? query.GetInt(0) : 0;
}

// Kept up to date by the triggers on `work`, so that a count costs one lookup rather than a
// walk over every pending task.
std::int32_t CountCommand(Database::Server& database, const wchar_t* command) {
  Connection connection(database);
  Query query(connection, L"SELECT tasks FROM work_counts WHERE command=?");
  query.BindText(1, command);
  return query.Step() ? query.GetInt(0) : 0;
}

bool HasTable(Connection& connection, const wchar_t* name) {
  Query query(connection, L"SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
  query.BindText(1, name);
  return query.Step();
}

// The running counts of the two commands whose totals the uploader asks for after every close
// and completion. Triggers keep them right whoever writes `work`; a table made here for an
// existing queue starts from a count of it, in the same transaction.
void CreateCounts(Connection& connection) {
  Transaction transaction(connection);
  const bool existed = HasTable(connection, L"work_counts");
  connection.Execute(
      L"CREATE TABLE IF NOT EXISTS work_counts (command TEXT PRIMARY KEY, tasks INTEGER NOT "
      L"NULL)");
  connection.Execute(
      L"CREATE TRIGGER IF NOT EXISTS work_counts_insert AFTER INSERT ON work WHEN "
      L"new.command IN ('upload_scaled_photo','upload_photo') BEGIN INSERT INTO work_counts "
      L"(command,tasks) VALUES(new.command,1) ON CONFLICT(command) DO UPDATE SET tasks=tasks+1; "
      L"END");
  connection.Execute(
      L"CREATE TRIGGER IF NOT EXISTS work_counts_delete AFTER DELETE ON work WHEN old.command IN "
      L"('upload_scaled_photo','upload_photo') BEGIN UPDATE work_counts SET tasks=tasks-1 WHERE "
      L"command=old.command; END");
  connection.Execute(
      L"CREATE TRIGGER IF NOT EXISTS work_counts_update AFTER UPDATE OF command ON work WHEN "
      L"old.command IS NOT new.command BEGIN UPDATE work_counts SET tasks=tasks-1 WHERE "
      L"command=old.command; INSERT INTO work_counts (command,tasks) SELECT new.command,1 WHERE "
      L"new.command IN ('upload_scaled_photo','upload_photo') ON CONFLICT(command) DO UPDATE "
      L"SET tasks=tasks+1; END");
  if (!existed) {
    connection.Execute(
        L"INSERT INTO work_counts (command,tasks) SELECT command, COUNT(id) FROM work WHERE "
        L"command IN ('upload_scaled_photo','upload_photo') GROUP BY command");
  }
  transaction.Commit();
}

// The follow-ups the uploader queues: the full-size upload of data's "photo_guid" or the
// completion of data's "bundle_guid". The step that was running when the bundle was cancelled
// must not queue an upload behind the cancel; the cancel is still pending until that step has
// finished.
void InsertFollowUp(Connection& connection, const std::wstring& bundle_guid, const wchar_t* command,
                    const json::Object& data) {
  const bool upload = std::wstring_view(command) == WorkQueueTable::kUploadPhoto;
  if (!upload && std::wstring_view(command) != WorkQueueTable::kCompletedBundle)
    Raise(Exception(L"Not a follow-up task."));
  const json::Object task = CopyMember(data, upload ? L"photo_guid" : L"bundle_guid");
  if (upload && CountTasks(connection, bundle_guid, WorkQueueTable::kCancelBundle) != 0)
    return;
  InsertTask(connection, bundle_guid, command, json::ToString(task));
}

json::Object ReadBundle(Query& query) {
  json::Object bundle;
  bundle[L"bundle_guid"] = query.GetText(0);
  bundle[L"photos"] = query.GetInt(1);
  bundle[L"photos_remaining"] = query.GetInt(2);
  bundle[L"errors"] = query.GetInt(3);
  bundle[L"message"] = query.GetText(4);
  return bundle;
}

bool ReadTask(Query& query, std::int64_t& id, std::wstring& bundle_guid, std::wstring& command,
              std::wstring& data) {
  if (!query.Step())
    return false;
  id = query.GetInt64(0);
  bundle_guid = query.GetText(1);
  command = query.GetText(2);
  data = query.GetText(3);
  return true;
}

void StepAll(Connection& connection, const wchar_t* sql) {
  Query query(connection, sql);
  while (query.Step()) {
  }
}

// Gives the pages of an emptied queue back to the file system. A file made without incremental
// vacuum is converted by one full VACUUM, which is cheapest now that the queue is empty. The
// caller's change is already committed: a failure here only leaves the space for next time.
void ReclaimWhenEmpty(Connection& connection) {
  try {
    {
      Query any(connection, L"SELECT 1 FROM work LIMIT 1");
      if (any.Step())
        return;
    }
    std::int32_t mode = 0;
    {
      Query query(connection, L"PRAGMA auto_vacuum");
      mode = query.Step() ? query.GetInt(0) : 0;
    }
    if (mode == 0) {
      connection.Execute(L"PRAGMA auto_vacuum=INCREMENTAL");
      connection.Execute(L"VACUUM");
    } else {
      StepAll(connection, L"PRAGMA incremental_vacuum");
    }
    // The log would otherwise keep its largest size on disk.
    StepAll(connection, L"PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception& error) {
    QB_LOG(1) << L"Couldn't give the emptied queue's space back, e:" << error;
  }
}

}  // namespace

WorkQueueTable::WorkQueueTable(Database::Server& database)
    : database_(&database), adds_(database), completions_(database) {
  Connection connection(*database_);
  connection.Execute(
      L"CREATE TABLE IF NOT EXISTS work (id INTEGER PRIMARY KEY, bundle_guid TEXT, command TEXT, "
      L"data TEXT)");
  connection.Execute(
      L"CREATE TABLE IF NOT EXISTS bundles (guid TEXT, photos INTEGER, errors INTEGER, message "
      L"TEXT)");
  // Without these every lookup reads the whole queue, and working off a large backlog becomes
  // quadratic. The first walks the visible tasks in id order for Next; the second answers every
  // count and lookup by bundle and command.
  connection.Execute(std::wstring(L"CREATE INDEX IF NOT EXISTS work_visible ON work (id) WHERE ") +
                     kVisibleTasks);
  connection.Execute(L"CREATE INDEX IF NOT EXISTS work_bundle ON work (bundle_guid, command)");
  // Older files also kept these two, which duplicate work_bundle: every task paid for their
  // upkeep, and more so the longer the queue.
  connection.Execute(L"DROP INDEX IF EXISTS work_scaled");
  connection.Execute(L"DROP INDEX IF EXISTS work_originals");
  // The duplicate check of AddBundle and every lookup by guid.
  connection.Execute(L"CREATE INDEX IF NOT EXISTS bundles_guid ON bundles (guid)");
  CreateCounts(connection);
}

bool WorkQueueTable::AddBundle(const json::Object& request) {
  bool added = false;
  adds_.Run([&](Connection& connection) { added = InsertBundle(connection, request); });
  return added;
}

bool WorkQueueTable::InsertBundle(Connection& connection, const json::Object& request) {
  const std::wstring bundle_guid = request[L"bundle_guid"].AsString();
  {
    // The table has no key: a page that sends the same bundle twice would get two rows.
    Query existing(connection, L"SELECT COUNT(guid) FROM bundles WHERE guid=?");
    existing.BindText(1, bundle_guid);
    if (existing.Step() && existing.GetInt(0) != 0)
      return false;
  }
  InsertBundleRow(*database_, bundle_guid, request);
  InsertTask(connection, bundle_guid, kCreateBundle, json::ToString(request));
  const json::Array photos = request[L"photos"].AsArray();
  for (std::size_t i = 0; i < photos.Size(); ++i) {
    const json::Object photo = photos[i].AsObject();
    InsertTask(connection, bundle_guid, kUploadScaledPhoto,
               json::ToString(CopyMember(photo, L"photo_guid")));
  }
  InsertTask(connection, bundle_guid, kCloseBundle,
             json::ToString(CopyMember(request, L"bundle_guid")));
  return true;
}

void WorkQueueTable::AddCancelBundle(const json::Object& request) {
  Connection connection(*database_);
  Transaction transaction(connection);
  const std::wstring bundle_guid = request[L"bundle_guid"].AsString();
  const bool create_in_flight = InFlight(bundle_guid, kCreateBundle);
  if (!create_in_flight && CountTasks(connection, bundle_guid, kCreateBundle) != 0) {
    // Not created on the service yet: there is nothing to cancel there.
    DropTasks(connection, bundle_guid,
              {kCreateBundle, kUploadScaledPhoto, kCloseBundle, kUploadPhoto});
    connection.Execute(L"DELETE FROM bundles WHERE guid=?", bundle_guid);
    transaction.Commit();
    ReclaimWhenEmpty(connection);
    return;
  }
  // Without its close the bundle would never get a completion, and its row would stay. A close
  // being worked on has queued, or is about to queue, the completion itself.
  const bool close_pending = !InFlight(bundle_guid, kCloseBundle) &&
                             CountTasks(connection, bundle_guid, kCloseBundle) != 0;
  {
    // A creation being worked on stays: should it be retried, the bundle is still created
    // before the cancel reaches the service.
    DropTasks(connection, bundle_guid, {kUploadScaledPhoto, kCloseBundle, kUploadPhoto});
  }
  InsertTask(connection, bundle_guid, kCancelBundle, json::ToString(request));
  if (close_pending) {
    InsertTask(connection, bundle_guid, kCompletedBundle,
               json::ToString(CopyMember(request, L"bundle_guid")));
  }
  transaction.Commit();
}

void WorkQueueTable::AddUploadPhoto(const std::wstring& bundle_guid, const json::Object& data) {
  Connection connection(*database_);
  InsertFollowUp(connection, bundle_guid, kUploadPhoto, data);
}

void WorkQueueTable::AddCompletedBundle(const std::wstring& bundle_guid, const json::Object& data) {
  Connection connection(*database_);
  InsertFollowUp(connection, bundle_guid, kCompletedBundle, data);
}

bool WorkQueueTable::Next(std::int64_t& id, std::wstring& bundle_guid, std::wstring& command,
                          std::wstring& data) {
  Connection connection(*database_);
  Task task;
  bool found = false;
  {
    Query query(connection, std::wstring(L"SELECT id,bundle_guid,command,data FROM work WHERE ") +
                                kVisibleTasks + L" ORDER BY id LIMIT 1");
    found = ReadTask(query, task.id, task.bundle_guid, task.command, task.data);
  }
  if (!found) {
    Query query(connection, L"SELECT id,bundle_guid,command,data FROM work ORDER BY id LIMIT 1");
    found = ReadTask(query, task.id, task.bundle_guid, task.command, task.data);
  }
  if (!found)
    return false;
  id = task.id;
  bundle_guid = task.bundle_guid;
  command = task.command;
  data = task.data;
  in_flight_ = std::move(task);
  return true;
}

void WorkQueueTable::DeleteTask(std::int64_t id, const std::wstring& bundle_guid,
                                const std::wstring& command, const std::wstring& data) {
  completions_.Run(
      [&](Connection& connection) { RemoveTask(connection, id, bundle_guid, command, data); });
  Connection connection(*database_);
  ReclaimWhenEmpty(connection);
}

void WorkQueueTable::DeleteTaskAndQueue(std::int64_t id, const std::wstring& bundle_guid,
                                        const std::wstring& command, const std::wstring& data,
                                        const wchar_t* follow_up,
                                        const json::Object& follow_up_data) {
  completions_.Run([&](Connection& connection) {
    RemoveTask(connection, id, bundle_guid, command, data);
    InsertFollowUp(connection, bundle_guid, follow_up, follow_up_data);
  });
  Connection connection(*database_);
  ReclaimWhenEmpty(connection);
}

void WorkQueueTable::DeleteTaskAndBundle(std::int64_t id, const std::wstring& bundle_guid,
                                         const std::wstring& command, const std::wstring& data) {
  completions_.Run([&](Connection& connection) {
    RemoveTask(connection, id, bundle_guid, command, data);
    connection.Execute(L"DELETE FROM bundles WHERE guid=?", bundle_guid);
  });
  Connection connection(*database_);
  ReclaimWhenEmpty(connection);
}

void WorkQueueTable::SyncCompletions() {
  completions_.Flush();
}

void WorkQueueTable::RemoveTask(Connection& connection, std::int64_t id,
                                const std::wstring& bundle_guid, const std::wstring& command,
                                const std::wstring& data) {
  {
    // Compared as Next read them: NULL as an empty text, anything else as text.
    Command remove(connection,
                   L"DELETE FROM work WHERE id=? AND COALESCE(CAST(bundle_guid AS TEXT),'')=? AND "
                   L"COALESCE(CAST(command AS TEXT),'')=? AND COALESCE(CAST(data AS TEXT),'')=?");
    remove.BindInt64(1, id);
    remove.BindText(2, bundle_guid);
    remove.BindText(3, command);
    remove.BindText(4, data);
    remove.Step();
  }
  if (in_flight_ && in_flight_->id == id && in_flight_->bundle_guid == bundle_guid &&
      in_flight_->command == command && in_flight_->data == data) {
    in_flight_.reset();
  }
}

bool WorkQueueTable::InFlight(const std::wstring& bundle_guid, const wchar_t* command) const {
  return in_flight_ && in_flight_->bundle_guid == bundle_guid && in_flight_->command == command;
}

void WorkQueueTable::DeleteBundle(const std::wstring& bundle_guid) {
  Connection connection(*database_);
  connection.Execute(L"DELETE FROM bundles WHERE guid=?", bundle_guid);
}

void WorkQueueTable::AddBundleError(const std::wstring& bundle_guid) {
  Connection connection(*database_);
  connection.Execute(L"UPDATE bundles SET errors=errors+1 WHERE guid=?", bundle_guid);
}

std::int32_t WorkQueueTable::CountPendingPhotos(const std::wstring& bundle_guid) {
  Connection connection(*database_);
  return CountTasks(connection, bundle_guid, kUploadScaledPhoto);
}

std::int32_t WorkQueueTable::CountScaledUploads() {
  return CountCommand(*database_, kUploadScaledPhoto);
}

std::int32_t WorkQueueTable::CountOriginalUploads() {
  return CountCommand(*database_, kUploadPhoto);
}

void WorkQueueTable::GetBundle(const std::wstring& bundle_guid, json::Object& bundle) {
  Connection connection(*database_);
  Query query(connection, std::wstring(kSelectBundles) + L" WHERE bundles.guid=?");
  query.BindText(1, bundle_guid);
  if (!query.Step())
    return;
  const json::Object found = ReadBundle(query);
  for (const auto& name : found.Names())
    bundle[name] = found[name].AsValue();
}

void WorkQueueTable::GetBundles(json::Array& bundles) {
  Connection connection(*database_);
  Query query(connection, kSelectBundles);
  while (query.Step())
    bundles.Insert(ReadBundle(query));
}

}  // namespace Quillbeacon
