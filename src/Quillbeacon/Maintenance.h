#pragma once
// The signed-in user's periodic housekeeping: asks the web service how often to run, uploads a
// crash dump and the debug log, runs the outside updater while no send window is open, and
// refreshes the session's cached address book. The first pass follows a minute after
// construction; each pass schedules the next.
//
// Threads and lifetimes:
// - Construction, destruction and the timer run on the UI thread; Schedule may be called from
//   any thread (it moves itself there). A pass runs on the dispatcher's worker at
//   kPassPriority, so it never overlaps an upload step.
// - The destructor cancels what a running pass waits for (its requests, the updater: the
//   updater is then killed) and waits for that pass to end; a pass that is only queued, a
//   Schedule on its way to the UI thread and the pending timer do nothing once it is gone.
// - Every wait of a pass is bounded: requests by their time-outs, the updater by
//   kUpdaterTimeLimit, after which it is killed.
//
// Uploads: a crash dump and each exported debug log are kept in the data folder's
// "log_uploads", each with an id of its own (the upload's "log_guid"), until the service has
// answered 200 for it; every pass sends the kept ones first, oldest first, and a retry after an
// unclear answer carries the same id. Once an upload of a pass has failed, the pass sends no
// more; one the service refuses for good (400, 404, 413) is dropped instead, with a log line,
// and the pass goes on. At most kMaxKeptUploads wait; beyond them the oldest are dropped, with a
// log line. Only plain files are sent, never through a link.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LibInternet/Internet.h"
#include "LibThread/WeakRef.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"

namespace Quillbeacon {

class UserSession;

class Maintenance {
 public:
  static constexpr Platform::UINT kFirstDelayMs = 60000;
  static constexpr Platform::UINT kDefaultPollMs = 14400000;
  static constexpr Platform::UINT kLowestPollMs = 300000;
  static constexpr Platform::UINT kHighestPollMs = 14400000;
  // The smallest debug log that is uploaded, in KiB.
  static constexpr std::uintmax_t kLogThresholdKiB = 64;
  static constexpr int kPassPriority = 50;
  // An updater still running after this long is taken to hang and is killed.
  static constexpr std::chrono::minutes kUpdaterTimeLimit{30};
  // Uploads kept for a later pass at most.
  static constexpr std::size_t kMaxKeptUploads = 8;
  // The updater's file in the program folder.
  static constexpr const char* kUpdaterName = "Brightstep";

  struct Context {
    Dispatch& dispatch;
    // The signed-in user's session; kept while the maintenance lives.
    std::shared_ptr<UserSession> session;
    // The web service's base URL (the configuration's service_url()).
    std::wstring service_url;
    // Asked on the worker: whether no send window is open. Empty: none ever is.
    std::function<bool()> send_window_closed;
    // The folders, the update list's address and the requests' HTTP sessions.
    Environment environment;
  };

  // UI thread: the first pass follows after kFirstDelayMs.
  explicit Maintenance(Context context);
  ~Maintenance();
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // Any thread: the next pass after the delay.
  void Schedule(Platform::UINT milliseconds);

  // UI thread: the pending timer's id, 0 while none is pending.
  Platform::UINT_PTR timer_id() const { return timer_id_; }

 private:
  // UI thread: the timer fired.
  void Dispatch();
  // Worker.
  void Pass();
  Platform::UINT GetPollTime() const;
  void UploadCrashDump();
  void CheckForUpdates();
  void UploadLogIfBigEnough();
  void UploadLog();

  struct KeptUpload {
    std::uint64_t sequence;
    std::wstring guid;
    bool crash;
    std::filesystem::path path;
  };
  // The kept uploads, oldest first.
  std::vector<KeptUpload> KeptUploads() const;
  // A new kept upload's path, after all others.
  std::filesystem::path KeptPath(const char* extension) const;
  // Moves the file into the kept uploads.
  void Keep(const std::filesystem::path& path, const char* extension) const;
  // Sends the kept uploads until one fails, then drops the oldest beyond the bound; false once
  // an upload of this pass has failed.
  bool SendKeptUploads();
  void UploadClientLog(const KeptUpload& upload) const;
  Internet::Url UserServiceUrl(const std::wstring& path) const;

  const Context context_;
  const std::filesystem::path data_folder_;
  const std::filesystem::path kept_folder_;
  Platform::UINT_PTR timer_id_ = 0;      // UI thread
  bool updater_missing_logged_ = false;  // worker
  bool uploads_refused_ = false;         // worker: an upload of this pass failed
  WeakRefFactory<Maintenance> weak_factory_{this};
};

}  // namespace Quillbeacon
