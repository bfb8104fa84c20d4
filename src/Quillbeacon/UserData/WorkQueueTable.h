#pragma once
// The signed-in user's persistent upload queue: the `work` table (one row per task still to be
// done, oldest id first) and the `bundles` table (one row per bundle whose work is not
// finished), with `work_counts`, the running count of pending screen-size and full-size uploads
// that triggers on `work` keep. This class is the only code that reads or writes them. When a
// deletion empties the queue, the file gives the freed pages back.
//
// Each operation holds the database lock from its first statement to its last, so concurrent
// callers never see half of another's work. Failures propagate: SQLite's errors as Exception,
// missing or mistyped request members as the JSON layer's errors.
//
// Durability: whatever a user asked for (a bundle, a cancel) is synced to disk before its call
// returns. The end of a task the uploader has finished (DeleteTask and the two that queue with
// it) is committed at once but synced with the next of them that comes 20 ms or more after the
// last sync (Database::SyncWindow), or by SyncCompletions, or by the next synced commit of any
// kind. A crash of the program loses nothing; a loss of power may bring back the tasks finished
// in the last such window, all done one after another within 20 ms, which the uploader then
// does again (as it does the task that was in flight). Destroying the table syncs them.

#include <cstdint>
#include <optional>
#include <string>

#include "LibCommon/JSON.h"
#include "LibDatabase/Server.h"
#include "LibDatabase/SyncWindow.h"

namespace Quillbeacon {

class WorkQueueTable {
 public:
  // The task commands as stored in `work`.
  static constexpr const wchar_t* kCreateBundle = L"create_bundle";
  static constexpr const wchar_t* kUploadScaledPhoto = L"upload_scaled_photo";
  static constexpr const wchar_t* kCloseBundle = L"close_bundle";
  static constexpr const wchar_t* kUploadPhoto = L"upload_photo";
  static constexpr const wchar_t* kCompletedBundle = L"completed_bundle";
  static constexpr const wchar_t* kCancelBundle = L"cancel_bundle";

  // Creates the two tables when they are missing. The server must be open and outlive this.
  explicit WorkQueueTable(Database::Server& database);

  // Queues a bundle sent by a page: its `bundles` row from "summary_data", then
  // "create_bundle", one "upload_scaled_photo" per element of "photos" and "close_bundle", all
  // or nothing. False, changing nothing, when the "bundle_guid" already has a row: decided in
  // the same transaction, since the uploader may delete that row at any moment. Returns once
  // the bundle is on disk; bundles sent from several threads at once share one synced commit
  // (Database::GroupCommit), and one that fails takes none of the others with it. Must not be
  // called while holding a connection of the database.
  bool AddBundle(const json::Object& request);

  // Cancels the request's "bundle_guid" in one transaction. A bundle whose creation has not
  // been handed out yet never reached the service: its tasks and its row are simply dropped and
  // nothing is queued. Otherwise the bundle's pending screen-size, full-size and close tasks are
  // dropped (the task being worked on is left to its worker), "cancel_bundle" is queued, and,
  // when the close had not been handed out yet, a "completed_bundle" behind it so that the
  // bundle's row still goes away; a close being worked on queues its own completion.
  void AddCancelBundle(const json::Object& request);

  // Queues the full-size upload of data's "photo_guid", unless the bundle is being cancelled.
  void AddUploadPhoto(const std::wstring& bundle_guid, const json::Object& data);
  // Queues the completion of data's "bundle_guid".
  void AddCompletedBundle(const std::wstring& bundle_guid, const json::Object& data);

  // The next task: the oldest creation, screen-size upload or close of any bundle; when there
  // is none, the oldest other task. False (out values untouched) when the queue is empty. The
  // task handed out counts as being worked on until it is deleted or the next one is taken.
  bool Next(std::int64_t& id, std::wstring& bundle_guid, std::wstring& command, std::wstring& data);

  // Deletes a task that Next handed out, named by all it answered. Ids are not AUTOINCREMENT, so
  // a task deleted meanwhile (by a cancel) may have left its id to a newer task; matching the
  // task's own columns too keeps that one.
  void DeleteTask(std::int64_t id, const std::wstring& bundle_guid, const std::wstring& command,
                  const std::wstring& data);
  // DeleteTask and, in the same transaction, the task's follow-up: kUploadPhoto (as
  // AddUploadPhoto queues it) or kCompletedBundle. A task that ends thus queues its follow-up
  // exactly once, and one kept for a retry queues none.
  void DeleteTaskAndQueue(std::int64_t id, const std::wstring& bundle_guid,
                          const std::wstring& command, const std::wstring& data,
                          const wchar_t* follow_up, const json::Object& follow_up_data);
  // DeleteTask and, in the same transaction, the row of the task's bundle.
  void DeleteTaskAndBundle(std::int64_t id, const std::wstring& bundle_guid,
                           const std::wstring& command, const std::wstring& data);
  // Returns once every task end so far is synced; the uploader calls it when it stops.
  void SyncCompletions();
  void DeleteBundle(const std::wstring& bundle_guid);
  void AddBundleError(const std::wstring& bundle_guid);

  // Pending "upload_scaled_photo" tasks of one bundle.
  std::int32_t CountPendingPhotos(const std::wstring& bundle_guid);
  // Pending "upload_scaled_photo", respectively "upload_photo", tasks of all bundles.
  std::int32_t CountScaledUploads();
  std::int32_t CountOriginalUploads();

  // Summaries for the pages: "bundle_guid", "photos", "photos_remaining", "errors", "message".
  // GetBundle fills the object only when the bundle has a row; GetBundles appends one object
  // per row.
  void GetBundle(const std::wstring& bundle_guid, json::Object& bundle);
  void GetBundles(json::Array& bundles);

 private:
  struct Task {
    std::int64_t id;
    std::wstring bundle_guid;
    std::wstring command;
    std::wstring data;
  };

  // AddBundle's writes, inside a transaction.
  bool InsertBundle(Database::Connection& connection, const json::Object& request);
  // True when `command` of the bundle is the task being worked on. Under the database lock.
  bool InFlight(const std::wstring& bundle_guid, const wchar_t* command) const;
  // Under the database lock: the row and the in-flight mark.
  void RemoveTask(Database::Connection& connection, std::int64_t id,
                  const std::wstring& bundle_guid, const std::wstring& command,
                  const std::wstring& data);

  Database::Server* database_;
  Database::GroupCommit adds_;
  // The ends of finished tasks.
  Database::SyncWindow completions_;
  // The task Next handed out last and that has not been deleted since; guarded by the
  // database lock like the tables.
  std::optional<Task> in_flight_;
};

}  // namespace Quillbeacon
