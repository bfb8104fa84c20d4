#pragma once
// The signed-in user's persistent upload queue: the `work` table (one row per task still to be
// done, oldest id first) and the `bundles` table (one row per bundle whose work is not
// finished). This class is the only code that reads or writes them.
//
// Each operation holds the database lock from its first statement to its last, so concurrent
// callers never see half of another's work. Failures propagate: SQLite's errors as Exception,
// missing or mistyped request members as the JSON layer's errors.

#include <cstdint>
#include <string>

#include "LibCommon/JSON.h"
#include "LibDatabase/Server.h"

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
  // or nothing. A "bundle_guid" that already has a row is refused with Exception.
  void AddBundle(const json::Object& request);

  // Queues "cancel_bundle" for the request's "bundle_guid" and, in the same transaction, drops
  // the bundle's pending creation, screen-size, full-size and close tasks, so nothing more of
  // the bundle reaches the service. When the close had not run yet, a "completed_bundle" is
  // queued behind the cancel so that the bundle's row still goes away.
  void AddCancelBundle(const json::Object& request);

  // Queues the full-size upload of data's "photo_guid", unless the bundle is being cancelled.
  void AddUploadPhoto(const std::wstring& bundle_guid, const json::Object& data);
  // Queues the completion of data's "bundle_guid".
  void AddCompletedBundle(const std::wstring& bundle_guid, const json::Object& data);

  // The next task: the oldest creation, screen-size upload or close of any bundle; when there
  // is none, the oldest other task. False (out values untouched) when the queue is empty.
  bool Next(std::int64_t& id, std::wstring& bundle_guid, std::wstring& command, std::wstring& data);

  void DeleteTask(std::int64_t id);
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
  Database::Server* database_;
};

}  // namespace Quillbeacon
