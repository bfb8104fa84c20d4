/*
 * Keeps local copies of photos by id, with a SQLite table holding each photo's url, status
 * (queued, busy, cached or failed) and error. Add records the photos and queues one load task per
 * photo on the dispatch. Load, called from a task or directly, takes the lock and waits while
 * another thread copies the same photo. It then answers the cached path, raises the stored error,
 * or marks the row busy and copies from a file or HTTP url with the lock let go. Copies go to a
 * ".part" file that is renamed into place. Queued tasks are counted for WaitForQueuedTasksToExit;
 * the constructor requeues busy rows and, after a delay, queues the stored photos and the expiry
 * pass.
 */
#include "Quillbeacon/UserData/ImageCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <exception>
#include <fstream>
#include <system_error>
#include <vector>

#include "LibCommon/Clock.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Text.h"
#include "LibCommon/Unicode.h"
#include "LibDatabase/Statement.h"
#include "LibInternet/HttpRequest.h"
#include "LibInternet/Internet.h"
#include "LibPlugin/PluginCommon.h"
#include "LibThread/UiThread.h"
#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon {

namespace fs = std::filesystem;

namespace {

using Database::Command;
using Database::Connection;
using Database::Query;
using Database::Transaction;

// Copies are written under this suffix and renamed over the final name only when complete, so a
// cached path never names a half-written file.
constexpr const char* kPartSuffix = ".part";

// Ids become file names in the cache folder, so only ids that pass IsValidPhotoId are accepted.
void CheckPhotoId(const std::wstring& id) {
  if (!IsValidPhotoId(id))
    Raise(Exception(L"Invalid photo id."));
}

// The url as it may be logged: no user name or password.
std::wstring ForLog(const std::wstring& url) {
  return UrlForLog(url);
}

// Removes a file, ignoring every failure.
void RemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  // The error_code overload reports into `ignored` instead of throwing.
  fs::remove(path, ignored);
}

// A photo's status that a crash or a power loss takes back only makes the photo be copied
// again, so status writes skip the disk sync that every other commit waits for (two per photo
// would cost more than the copy itself). The next synced commit of the database carries them
// to disk with it.
class UnsyncedWrites {
 public:
  // Lasts for one status update: commits are NORMAL while it exists and FULL again once it goes.
  explicit UnsyncedWrites(Connection& connection) : connection_(connection) {
    connection_.Execute(L"PRAGMA synchronous=NORMAL");
  }
  ~UnsyncedWrites() {
    try {
      // A destructor must not throw, so a failed restore is only logged.
      connection_.Execute(L"PRAGMA synchronous=FULL");
    } catch (const std::exception& error) {
      QB_LOG(1) << L"Couldn't restore synced commits, e:" << error;
    }
  }
  UnsyncedWrites(const UnsyncedWrites&) = delete;
  UnsyncedWrites& operator=(const UnsyncedWrites&) = delete;

 private:
  Connection& connection_;
};

// A full disk is told apart from the file's own failures: the copy is tried again later.
[[noreturn]] void ThrowFileError(const char* what, const fs::path& path) {
  // errno is read first, before any later call can change it.
  const int error = errno;
  if (error == ENOSPC || error == EDQUOT)
    Raise(DiskFullError(FromUtf8Lenient(what) + L": the disk is full, " + FromPathLenient(path)));
  // Other errors keep their errno and path in a filesystem_error.
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void WriteAll(int file, const char* data, std::size_t size, const fs::path& path) {
  // write may move fewer bytes than asked, so the loop resumes from the offset reached; for
  // example 70000 bytes may go as 65536 and then 4464.
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(file, data + written, size - written);
    if (n < 0)
      ThrowFileError("cannot write file", path);
    written += static_cast<std::size_t>(n);
  }
}

// Copies at most `limit` bytes of the file, in the kernel where it can; answers the bytes
// copied. The target is created private to the user, or truncated.
std::uint64_t CopyBounded(const fs::path& source, const fs::path& target, std::uint64_t limit) {
  Platform::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0)
    ThrowFileError("cannot open file", source);
  Platform::FileDescriptor out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0)
    ThrowFileError("cannot create file", target);
  std::uint64_t copied = 0;
  bool in_kernel = true;
  std::vector<char> buffer;
  while (copied < limit) {
    // Each step asks for at most 1<<24 = 16777216 bytes. With a limit of 20000000 the steps are
    // 16777216 and then 3222784.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, 1 << 24));
    ssize_t moved = -1;
    if (in_kernel) {
      moved = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, want, 0);
      // These errors mean the kernel copy is not available for this pair of files, so the loop
      // goes on with read and write.
      if (moved < 0 &&
          (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
      if (moved < 0)
        ThrowFileError("cannot copy file", source);
    } else {
      // A 64 KiB buffer, so each read asks for min(want, 65536) bytes.
      buffer.resize(1 << 16);
      moved = ::read(in.get(), buffer.data(), std::min(want, buffer.size()));
      if (moved < 0)
        ThrowFileError("cannot read file", source);
      WriteAll(out.get(), buffer.data(), static_cast<std::size_t>(moved), target);
    }
    // 0 means the end of the source, so a file shorter than the limit ends the loop early.
    if (moved == 0)
      break;
    copied += static_cast<std::uint64_t>(moved);
  }
  // Close is checked because a write error can first show when the descriptor is closed.
  if (out.Close() != 0)
    ThrowFileError("cannot write file", target);
  return copied;
}

fs::path PartPath(const fs::path& cache_path) {
  fs::path part = cache_path;
  part += kPartSuffix;
  return part;
}

}  // namespace

bool IsValidPhotoId(const std::wstring& id) {
  return IsGuidText(id);
}

// ---- ImageCacheTable

ImageCacheTable::ImageCacheTable(Database::Server& database) : database_(&database) {
  // Created if missing. error_message is written only for failed photos.
  Connection connection(*database_);
  connection.Execute(
      L"CREATE TABLE IF NOT EXISTS ImageCache (id TEXT PRIMARY KEY, url TEXT, status INTEGER, "
      L"date_created TEXT, error_message TEXT)");
}

void ImageCacheTable::Insert(const json::Array& photos) {
  // Everything is read and checked before the first row is written.
  std::vector<std::pair<std::wstring, std::wstring>> rows;
  for (std::size_t i = 0; i < photos.Size(); ++i) {
    const json::Object photo = photos[i].AsObject();
    std::wstring id = photo[L"photo_guid"].AsString();
    std::wstring url = photo[L"url"].AsString();
    // One invalid id raises before the transaction starts, so none of the batch is written.
    CheckPhotoId(id);
    rows.emplace_back(std::move(id), std::move(url));
  }
  Connection connection(*database_);
  Transaction transaction(connection);
  for (const auto& [id, url] : rows) {
    Query existing(connection, L"SELECT status FROM ImageCache WHERE id=?");
    existing.BindText(1, id);
    // An id already present keeps its row and status, and its url is not replaced.
    if (existing.Step()) {
      QB_LOG(2) << L"Photo already in cache table, id:" << id;
      continue;
    }
    QB_LOG(4) << L"Adding photo to cache table, id:" << id << L", url:" << ForLog(url)
              << L", status:" << kImageQueued;
    Command insert(connection,
                   L"INSERT INTO ImageCache (id,url,status,date_created) "
                   L"VALUES(?,?,?,datetime('now'))");
    insert.BindText(1, id);
    insert.BindText(2, url);
    insert.BindInt(3, kImageQueued);
    insert.Step();
  }
  transaction.Commit();
}

void ImageCacheTable::UpdateStatus(const std::wstring& id, std::int32_t status,
                                   const std::wstring& message) {
  QB_LOG(4) << L"Updating image status, id:" << id << L", status:" << status << L", error_message:"
            << message;
  Connection connection(*database_);
  // Only this update skips the disk sync; the connection is FULL again when the function returns.
  UnsyncedWrites unsynced(connection);
  // The message is stored only with the failed status. Other statuses leave any earlier
  // error_message in place.
  if (status == kImageFailed) {
    Command update(connection, L"UPDATE ImageCache SET status=?, error_message=? WHERE id=?");
    update.BindInt(1, status);
    update.BindText(2, message);
    update.BindText(3, id);
    update.Step();
  } else {
    Command update(connection, L"UPDATE ImageCache SET status=? WHERE id=?");
    update.BindInt(1, status);
    update.BindText(2, id);
    update.Step();
  }
}

std::int32_t ImageCacheTable::QueryStatus(const std::wstring& id) {
  QB_LOG(4) << L"Querying for image status, id: " << id;
  Connection connection(*database_);
  Query query(connection, L"SELECT status FROM ImageCache WHERE id=?");
  query.BindText(1, id);
  // An unknown id raises instead of answering a status.
  if (!query.Step())
    Raise(Exception(L"Photo not found."));
  const std::int32_t status = query.GetInt(0);
  QB_LOG(4) << L"Image status, id:" << id << L", status:" << status;
  return status;
}

std::wstring ImageCacheTable::QueryUrl(const std::wstring& id) {
  QB_LOG(4) << L"Querying for url, id:" << id;
  Connection connection(*database_);
  Query query(connection, L"SELECT url FROM ImageCache WHERE id=?");
  query.BindText(1, id);
  if (!query.Step())
    Raise(Exception(L"Photo doesn't exist."));
  std::wstring url = query.GetText(0);
  QB_LOG(4) << L"Image url, id:" << id << L", url:" << ForLog(url);
  return url;
}

std::wstring ImageCacheTable::QueryError(const std::wstring& id) {
  QB_LOG(4) << L"Querying for error_message, id:" << id;
  Connection connection(*database_);
  Query query(connection, L"SELECT error_message FROM ImageCache WHERE id=?");
  query.BindText(1, id);
  if (!query.Step())
    Raise(Exception(L"Photo not found."));
  std::wstring message = query.GetText(0);
  QB_LOG(4) << L"Photo error message, id:" << id << L", error_message:" << message;
  return message;
}

void ImageCacheTable::ForEachWithStatus(std::int32_t status,
                                        const std::function<void(const std::wstring&)>& f) {
  std::vector<std::wstring> ids;
  {
    Connection connection(*database_);
    // Ids are collected newest first, and the connection closes before any callback runs, so a
    // callback may use the table itself.
    Query query(
        connection,
        L"SELECT id,date_created FROM ImageCache WHERE status=? ORDER BY date_created DESC");
    query.BindInt(1, status);
    while (query.Step())
      ids.push_back(query.GetText(0));
  }
  for (const std::wstring& id : ids)
    f(id);
}

void ImageCacheTable::RemoveExpiredImages(int days, std::vector<std::wstring>& ids) {
  QB_LOG(4) << L"Removing expired images, days_to_live:" << days;
  Connection connection(*database_);
  Transaction transaction(connection);
  // The work table may not exist in this database, and the UPDATE below would fail without it.
  bool has_queue = false;
  {
    Query query(connection, L"SELECT 1 FROM sqlite_master WHERE type='table' AND name='work'");
    has_queue = query.Step();
  }
  if (has_queue) {
    // A photo that an upload still waiting in the queue (WorkQueueTable, in this database)
    // names is not expired, however long the queue waited: its days start again now, so that
    // they count from about when its last upload went.
    Command keep(connection,
                 L"UPDATE ImageCache SET date_created=datetime('now') WHERE id IN (SELECT "
                 L"json_extract(data,'$.photo_guid') FROM work WHERE command IN "
                 L"('upload_scaled_photo','upload_photo') AND json_valid(data))");
    keep.Step();
  }
  std::vector<std::wstring> expired;
  {
    // Example: days 30 gives datetime('now','-30 days'), and every row created before that moment
    // expires.
    Query query(connection, L"SELECT id FROM ImageCache WHERE date_created<datetime('now','-" +
                                std::to_wstring(days) + L" days')");
    while (query.Step())
      expired.push_back(query.GetText(0));
  }
  for (const std::wstring& id : expired) {
    QB_LOG(4) << L"Removing expired image, id:" << id;
    Command remove(connection, L"DELETE FROM ImageCache WHERE id=?");
    remove.BindText(1, id);
    remove.Step();
  }
  transaction.Commit();
  // Appended after the commit, so the caller's list holds only rows that were really deleted.
  ids.insert(ids.end(), expired.begin(), expired.end());
  QB_LOG(4) << expired.size() << L" expired images removed.";
}

std::vector<std::wstring> ImageCacheTable::RequeueBusy() {
  std::vector<std::wstring> ids;
  Connection connection(*database_);
  Transaction transaction(connection);
  {
    Query query(connection, L"SELECT id FROM ImageCache WHERE status=?");
    query.BindInt(1, kImageBusy);
    while (query.Step())
      ids.push_back(query.GetText(0));
  }
  // One UPDATE in the same transaction as the select, so the ids answered are exactly the rows
  // requeued.
  Command update(connection, L"UPDATE ImageCache SET status=? WHERE status=?");
  update.BindInt(1, kImageQueued);
  update.BindInt(2, kImageBusy);
  update.Step();
  transaction.Commit();
  return ids;
}

// ---- ImageCache

ImageCache::ImageCache(Database::Server& database, Dispatch& dispatch,
                       const Environment& environment)
    : dispatch_(dispatch),
      folder_(environment.configuration().cache_folder()),
      http_sessions_(environment.http_sessions()),
      table_(database) {
  Database::CreatePrivateFolder(FromPath(folder_));
  // Nothing of this process copies yet: a busy row is a copy that died with its process.
  for (const std::wstring& id : table_.RequeueBusy()) {
    QB_LOG(2) << L"Photo left busy by an earlier run is queued again, id:" << id;
    // The dead copy's .part file is removed. An invalid id names no cache file and is skipped.
    if (IsValidPhotoId(id))
      RemoveQuietly(PartPath(CachedPath(id)));
  }
  // The first pass waits kStartDelayMs. The weak reference makes it do nothing if the cache is
  // gone by then.
  start_timer_ = dispatch_.SetOneShotTimer(
      kStartDelayMs, weak_factory_.GetWeakRef(), [](ImageCache& self, Platform::UINT_PTR) {
        try {
          self.LoadQueuedPhotos();
        } catch (const std::exception& error) {
          QB_LOG(1) << L"Couldn't queue the cached photos, e:" << error;
        }
      });
}

ImageCache::~ImageCache() {
  // Invalidated first, so tasks and the timer already scheduled find no cache.
  weak_factory_.Invalidate();
  // The timer map belongs to the UI thread; elsewhere the timer is left to fire into nothing.
  if (IsUiThread())
    dispatch_.KillTimer(start_timer_);
}

void ImageCache::SetTooBigHandler(TooBigHandler handler) {
  // Set under the lock because Load reads it with the lock held.
  std::lock_guard lock(lock_);
  too_big_ = std::move(handler);
}

fs::path ImageCache::CachedPath(const std::wstring& id) const {
  // Every caller here checks the id first, so the path stays inside the folder.
  return folder_ / ToPath(id);
}

void ImageCache::QueueTask(int priority, Task task) {
  {
    // Counted before it can run, so the count never dips below the tasks still to finish.
    std::lock_guard lock(lock_);
    ++queued_tasks_;
    tasks_done_.notify_all();
  }
  try {
    dispatch_.Schedule(priority, [weak = weak_factory_.GetWeakRef(), task = std::move(task)] {
      if (!weak.Run([&](ImageCache& self) { self.RunQueued(task); }))
        QB_LOG(2) << L"Async ImageCache operations cancelled, skipping this task.";
    });
  } catch (...) {
    // Schedule threw, so the task will never run; its count is taken back before the error goes
    // on.
    std::lock_guard lock(lock_);
    --queued_tasks_;
    tasks_done_.notify_all();
    throw;
  }
}

void ImageCache::RunQueued(const Task& task) {
  try {
    // Exception and std::exception are logged here instead of passed on, so the count below is
    // taken back and the dispatch goes on.
    task(*this);
  } catch (const Exception& error) {
    QB_LOG(1) << L"Exception raised by queued task, e:" << error;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"std::exception raised by queued task, e:" << error;
  }
  std::lock_guard lock(lock_);
  --queued_tasks_;
  tasks_done_.notify_all();
}

void ImageCache::QueueLoad(const std::wstring& id) {
  // Each photo is its own task at kCopyPriority; the path that Load answers is dropped.
  QueueTask(kCopyPriority, [id](ImageCache& self) { self.Load(id); });
}

void ImageCache::Add(const json::Array& photos) {
  {
    std::lock_guard lock(lock_);
    // The lock keeps Insert from running at the same time as Load's table access.
    table_.Insert(photos);
  }
  // Queued after the lock is let go: QueueTask takes it to count the task.
  for (std::size_t i = 0; i < photos.Size(); ++i)
    QueueLoad(photos[i][L"photo_guid"].AsString());
}

void ImageCache::LoadQueuedPhotos() {
  std::vector<std::wstring> queued;
  {
    std::lock_guard lock(lock_);
    table_.ForEachWithStatus(kImageQueued, [&queued](const std::wstring& id) {
      // Invalid ids are skipped so they never reach Load, which would raise for them.
      if (IsValidPhotoId(id))
        queued.push_back(id);
    });
  }
  for (const std::wstring& id : queued)
    QueueLoad(id);
  // The expiry pass is queued after the loads, at the same priority.
  QueueTask(kCopyPriority, [](ImageCache& self) { self.RemoveExpiredPhotos(); });
}

std::wstring ImageCache::QueryUrl(const std::wstring& id) {
  std::lock_guard lock(lock_);
  return table_.QueryUrl(id);
}

std::wstring ImageCache::Load(const std::wstring& id) {
  CheckPhotoId(id);
  std::unique_lock lock(lock_);
  std::int32_t status = table_.QueryStatus(id);
  // One deadline covers the whole wait, however many wake-ups come.
  const auto deadline = std::chrono::steady_clock::now() + kBusyWaitLimit;
  // A busy row that no thread here is copying is left from a copy that died, so this thread takes
  // the copy over instead of waiting.
  while (status == kImageBusy && copying_.contains(id)) {
    QB_LOG(3) << L"Cache photo is busy... waiting for it to be released, id:" << id;
    // A time-out counts only if the copier is still there; if the copy finished right at the
    // deadline, the status is read again.
    if (photo_released_.wait_until(lock, deadline) == std::cv_status::timeout &&
        copying_.contains(id)) {
      Raise(Exception(L"Photo is still being copied."));
    }
    status = table_.QueryStatus(id);
  }
  // A failed photo is never retried: every load raises its stored message again.
  if (status == kImageFailed) {
    const std::wstring message = table_.QueryError(id);
    QB_LOG(2) << L"Photo has previously FAILED to copy, id:" << id << L", e:" << message;
    Raise(Exception(message));
  }
  const fs::path path = CachedPath(id);
  if (status == kImageCached) {
    QB_LOG(2) << L"Photo located in the cache, id:" << id << L", path:" << FromPathLenient(path);
    return FromPath(path);
  }

  // Queued, or busy with nobody copying it: this thread copies.
  const std::wstring url = table_.QueryUrl(id);
  // Marked busy and listed in copying_ before the lock goes, so another load of this id waits
  // instead of copying too.
  table_.UpdateStatus(id, kImageBusy, L"");
  copying_.insert(id);
  // Declared after `lock`, so it is destroyed first. copying_ is updated and the waiters are woken
  // with the lock still held, after the status write below.
  struct Release {
    ImageCache* cache;
    const std::wstring& id;
    ~Release() {
      cache->copying_.erase(id);
      cache->photo_released_.notify_all();
    }
  } release{this, id};
  QB_LOG(2) << L"Copying photo to the cache, id:" << id << L", url:" << ForLog(url)
            << L", cache-path:" << FromPathLenient(path);
  // The lock is let go while the bytes move, so loads of other photos go on meanwhile; what the
  // copy raised is answered below with the lock held again.
  std::exception_ptr copy_failure;
  lock.unlock();
  try {
    // The scheme is matched case-insensitively; 7 and 8 are the prefix lengths.
    if (StartsWithNoCase(url, L"file://", 7)) {
      // The path as written: a backslash is part of a name here, as everywhere on the way.
      CopyFileW(ToPath(url.substr(7)), path);
    } else if (StartsWithNoCase(url, L"http://", 7) || StartsWithNoCase(url, L"https://", 8)) {
      CopyHttp(url, path);
    } else {
      // Any other scheme is handled by the Exception branch, which fails the photo unless the copy
      // was cancelled.
      Raise(Exception(L"Unsupported url scheme."));
    }
  } catch (...) {
    copy_failure = std::current_exception();
  }
  // Locked again before the status writes, which run under lock_ everywhere else.
  lock.lock();
  try {
    if (copy_failure)
      std::rethrow_exception(copy_failure);
    table_.UpdateStatus(id, kImageCached, L"");
    return FromPath(path);
  } catch (const PhotoTooBigError& error) {
    QB_LOG(2) << L"The photo exceeds size limit, size:" << error.size() << L", maximum:"
              << kMaxPhotoSize;
    if (too_big_) {
      try {
        too_big_(id, url, error.size());
      } catch (const std::exception& handler_error) {
        QB_LOG(1) << L"Couldn't report the photo as too big, e:" << handler_error;
      }
    }
    table_.UpdateStatus(id, kImageFailed, L"Photo too big.");
    Raise(Exception(24, L"Photo too big."));
  } catch (const DiskFullError& error) {
    // Not the photo's failure: it stays queued, and the next load copies it once there is room.
    QB_LOG(1) << L"No room to copy the photo; it stays queued, id:" << id << L", e:" << error;
    table_.UpdateStatus(id, kImageQueued, L"");
    throw;
  } catch (const Exception& error) {
    // A cancelled copy also raises an Exception. It is told apart by the cache's token or the
    // thread's current one.
    if (CopyCancelled()) {
      // Not the photo's failure: the next copy (the next sign-in's start-up pass) tries again.
      QB_LOG(2) << L"The copy was cancelled; the photo stays queued, id:" << id;
      table_.UpdateStatus(id, kImageQueued, L"");
      throw;
    }
    QB_LOG(1) << L"Exception raised, e:" << error;
    table_.UpdateStatus(id, kImageFailed, FromUtf8Lenient(error.what()));
    throw;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"std::exception raised, e:" << error;
    table_.UpdateStatus(id, kImageFailed, FromUtf8Lenient(error.what()));
    throw;
  }
}

bool ImageCache::CopyCancelled() const {
  return weak_factory_.token().IsCancelled() || CancellationToken::Current().IsCancelled();
}

bool ImageCache::WaitForQueuedTasksToExit(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(lock_);
  // With no limit it waits until the count is zero. With a limit it answers whether the count
  // reached zero in time; limit 0 answers at once.
  const auto deadline =
      std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (queued_tasks_ != 0) {
    QB_LOG(3) << L"There are " << queued_tasks_
              << L" tasks in the queue.  Waiting for them to exit.";
    if (!limit) {
      tasks_done_.wait(lock);
    } else if (tasks_done_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return queued_tasks_ == 0;
    }
  }
  return true;
}

void ImageCache::CopyFileW(const fs::path& source, const fs::path& cache_path) {
  QB_LOG(2) << L"Copying photo, photo_path:" << FromPathLenient(source) << L", cache_path:"
            << FromPathLenient(cache_path);
  // Checked before copying, so a file already too big raises before any .part file exists.
  const std::uint64_t size = fs::file_size(source);
  if (size > kMaxPhotoSize)
    Raise(PhotoTooBigError(size));
  const fs::path part = PartPath(cache_path);
  try {
    // The source may have grown since it was measured: never more than one byte past the limit.
    const std::uint64_t copied = CopyBounded(source, part, kMaxPhotoSize + 1);
    if (copied > kMaxPhotoSize)
      Raise(PhotoTooBigError(copied));
    // rename replaces the cache file in one step. Any failure up to here removes the part file.
    fs::rename(part, cache_path);
  } catch (...) {
    RemoveQuietly(part);
    throw;
  }
  QB_LOG(2) << L"Photo copied, photo_path:" << FromPathLenient(source) << L", cache_path:"
            << FromPathLenient(cache_path);
  // A companion's copy for the program alone is not needed once the program has its own.
  if (const fs::path handed_over = HandedOverPhotosFolder();
      !handed_over.empty() &&
      source.lexically_normal().parent_path() == handed_over.lexically_normal()) {
    RemoveQuietly(source);
  }
}

void ImageCache::CopyHttp(const std::wstring& url, const fs::path& cache_path) {
  QB_LOG(2) << L"Downloading photo, url:" << ForLog(url) << L", cache_path:"
            << FromPathLenient(cache_path);
  const fs::path part = PartPath(cache_path);
  std::uint64_t size = 0;
  try {
    // The part file is created before a session is taken. A failure here is a plain Exception,
    // which fails the photo.
    Platform::FileDescriptor file(
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.get() < 0)
      Raise(Exception(L"Couldn't create file."));
    std::unique_ptr<Internet> session;
    {
      std::lock_guard lock(lock_);
      // Sessions are reused: the last idle one is taken under the lock, and a new one is made only
      // when none is idle.
      if (!idle_sessions_.empty()) {
        session = std::move(idle_sessions_.back());
        idle_sessions_.pop_back();
      }
    }
    if (session == nullptr)
      session = MakeHttpSession(http_sessions_);
    // Each use gets the cache's cancellation token and a fresh deadline kDownloadTimeLimit from
    // now.
    session->SetCancellation(weak_factory_.token());
    session->SetDeadline(GetClock().SteadyNow() + kDownloadTimeLimit);
    // Gives the session back to the idle list on every exit, failed downloads included.
    struct GiveBack {
      ImageCache* cache;
      std::unique_ptr<Internet>& session;
      ~GiveBack() {
        std::lock_guard lock(cache->lock_);
        cache->idle_sessions_.push_back(std::move(session));
      }
    } give_back{this, session};
    HttpRequest request(*session);
    try {
      request.Get(url, {}, INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_COOKIES);
      if (request.GetStatusCode() != 200)
        Raise(Exception(L"Couldn't get file."));
      std::string buffer(HttpRequest::kReadChunk, '\0');
      while (const Platform::DWORD read =
                 request.Recv(buffer.data(), static_cast<Platform::DWORD>(buffer.size()))) {
        // The running total is checked after each chunk, so at most one chunk beyond kMaxPhotoSize
        // is ever read and none of it is written.
        size += read;
        // Stop reading as soon as the photo is known to be too big.
        if (size > kMaxPhotoSize)
          Raise(PhotoTooBigError(size));
        WriteAll(file.get(), buffer.data(), read, part);
      }
    } catch (const WindowsError& error) {
      QB_LOG(1) << L"Download failed, url:" << ForLog(url) << L", e:" << error;
      Raise(Exception(L"Couldn't get file."));
    }
    // Close is checked before the rename, so a write error surfacing on close never leaves a short
    // cached file.
    if (file.Close() != 0)
      ThrowFileError("cannot write file", part);
    fs::rename(part, cache_path);
  } catch (...) {
    RemoveQuietly(part);
    throw;
  }
  QB_LOG(2) << L"Photo downloaded, url:" << ForLog(url) << L", cache_path:"
            << FromPathLenient(cache_path) << L", size:" << size;
}

void ImageCache::RemoveExpiredPhotos() {
  std::vector<std::wstring> ids;
  {
    std::lock_guard lock(lock_);
    // Rows are deleted under the lock; the files are removed after the lock is let go.
    table_.RemoveExpiredImages(kDaysToLive, ids);
  }
  for (const std::wstring& id : ids)
    DeleteCachedFile(id);
  QB_LOG(3) << ids.size() << L" image(s) deleted.";
}

void ImageCache::DeleteCachedFile(const std::wstring& id) {
  // Rows written before ids were checked may name anything: such a file is left alone.
  if (!IsValidPhotoId(id))
    return;
  const fs::path path = CachedPath(id);
  QB_LOG(3) << L"Deleting image, path:" << FromPathLenient(path);
  RemoveQuietly(path);
  // The part file goes too, since an interrupted copy of this id may have left one.
  RemoveQuietly(PartPath(path));
}

}  // namespace Quillbeacon
