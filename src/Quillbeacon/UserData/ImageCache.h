#pragma once
// The signed-in user's copies of the photos that bundles name by reference. Every photo gets a
// row in the `ImageCache` table and a copy task on the Dispatch worker; Load answers the path
// of the copy, copying or downloading it first when no task has done so yet. A failure is kept
// in the photo's row and answered again on every later Load, until the row expires: 14 days
// after it was added, or after the last start-up pass that found an upload of it still queued.
//
// A photo id becomes a file name, and ids come from other processes and from pages: only
// GUID-shaped ids are taken. Copies are written under a temporary name and renamed when they
// are complete, so a failed or interrupted copy never leaves a file that looks cached. A
// download is bounded in size and in time (kDownloadTimeLimit, however steadily it arrives);
// one cancelled (the cache going, or the thread's current token: the uploader going) leaves
// its photo queued for the next copy instead of failed.
//
// Lock order: the cache's lock before the database's, never the reverse.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LibCommon/JSON.h"
#include "LibDatabase/Server.h"
#include "LibInternet/Internet.h"
#include "LibThread/WeakRef.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"

namespace Quillbeacon {

// Statuses of a row.
inline constexpr std::int32_t kImageQueued = 1;
inline constexpr std::int32_t kImageFailed = 2;
inline constexpr std::int32_t kImageCached = 3;
inline constexpr std::int32_t kImageBusy = 4;

// True for "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of hex digits, bare or in braces.
bool IsValidPhotoId(const std::wstring& id);

class ImageCacheTable {
 public:
  // Creates the table when it is missing. The server must be open and outlive this.
  explicit ImageCacheTable(Database::Server& database);

  // Adds a queued row per photo ("photo_guid", "url") in one transaction. An id already in the
  // table keeps its row and is skipped. A photo without either member, or with an id that is
  // not GUID-shaped, refuses the whole call before anything is written.
  void Insert(const json::Array& photos);
  void UpdateStatus(const std::wstring& id, std::int32_t status, const std::wstring& message);
  // "Photo not found." when there is no row.
  std::int32_t QueryStatus(const std::wstring& id);
  // "Photo doesn't exist." when there is no row.
  std::wstring QueryUrl(const std::wstring& id);
  // "Photo not found." when there is no row.
  std::wstring QueryError(const std::wstring& id);
  // Calls the function with the id of every row of the status, newest first, after the
  // database lock is released.
  void ForEachWithStatus(std::int32_t status, const std::function<void(const std::wstring&)>& f);
  // Deletes the rows created more than `days` ago, whatever their status, except those of the
  // photos that an upload still queued in this database names: their days start again instead.
  // Answers the ids deleted.
  void RemoveExpiredImages(int days, std::vector<std::wstring>& ids);
  // Rows left busy by a copy that no longer runs go back to queued; answers their ids.
  std::vector<std::wstring> RequeueBusy();

 private:
  Database::Server* database_;
};

class ImageCache {
 public:
  static constexpr std::uint64_t kMaxPhotoSize = 20971520;
  static constexpr int kDaysToLive = 14;
  static constexpr int kCopyPriority = 60;
  static constexpr Platform::UINT kStartDelayMs = 250;
  // A Load waiting for another thread's copy of the same photo gives up after this long.
  static constexpr std::chrono::minutes kBusyWaitLimit{30};
  // A download of the largest photo at about 35 KB/s; a slower one fails.
  static constexpr std::chrono::minutes kDownloadTimeLimit{10};

  // Told when a photo is refused for its size: id, url, size in bytes.
  using TooBigHandler =
      std::function<void(const std::wstring&, const std::wstring&, std::uint64_t)>;

  // Creates the table and the cache folder (the environment's cache folder), turns copies left
  // busy by an earlier process back to queued, and arms the one-shot start-up timer on the
  // dispatcher. Downloads run on the environment's HTTP sessions. Runs on the UI thread. The
  // dispatcher and the server must outlive this.
  ImageCache(Database::Server& database, Dispatch& dispatch, const Environment& environment);
  // Cancels the queued copy that runs (a download ends at once) and waits for it to return;
  // queued copies that have not started are skipped when their turn comes. Kills the start-up
  // timer on the UI thread; elsewhere it fires once and does nothing.
  virtual ~ImageCache();
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  void SetTooBigHandler(TooBigHandler handler);

  // Records the photos (see ImageCacheTable::Insert) and queues one copy per photo.
  void Add(const json::Array& photos);
  // The path of the photo's copy, made first when needed. Raises Exception on any failure.
  std::wstring Load(const std::wstring& id);
  // The URL the photo was recorded with; "Photo doesn't exist." when there is no row.
  std::wstring QueryUrl(const std::wstring& id);
  // Waits until no queued copy is left; false when `limit` passed first.
  bool WaitForQueuedTasksToExit(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // What the start-up timer runs: a copy for every queued row, then the expiry.
  void LoadQueuedPhotos();

  // Where the copy of a (valid) photo id lives.
  std::filesystem::path CachedPath(const std::wstring& id) const;

 private:
  using Task = std::function<void(ImageCache&)>;
  void QueueTask(int priority, Task task);
  // Worker: runs a queued task and counts it done.
  void RunQueued(const Task& task);
  // Whether the copy on this thread was cancelled rather than failed.
  bool CopyCancelled() const;
  void QueueLoad(const std::wstring& id);
  void CopyFileW(const std::filesystem::path& source, const std::filesystem::path& cache_path);
  void CopyHttp(const std::wstring& url, const std::filesystem::path& cache_path);
  void RemoveExpiredPhotos();
  void DeleteCachedFile(const std::wstring& id);

  Dispatch& dispatch_;
  std::filesystem::path folder_;
  const HttpSessionFactory http_sessions_;
  // HTTP sessions not in use: downloads reuse them, so that photos from one server share its
  // connections; a session serves one download at a time. Under lock_.
  std::vector<std::unique_ptr<Internet>> idle_sessions_;
  // Not re-entrant: held for table work and bookkeeping only, never while a copy runs, a task is
  // queued (QueueTask takes it) or the worker is waited for.
  std::mutex lock_;
  ImageCacheTable table_;
  std::int32_t queued_tasks_ = 0;
  std::condition_variable tasks_done_;
  std::condition_variable photo_released_;
  // Photos this object is copying now: a busy row not in here is left over and taken over.
  std::set<std::wstring> copying_;
  TooBigHandler too_big_;
  Platform::UINT_PTR start_timer_ = 0;
  // Queued copies and the start-up timer hold the cache weakly; its token ends a download.
  WeakRefFactory<ImageCache> weak_factory_{this};
};

}  // namespace Quillbeacon
