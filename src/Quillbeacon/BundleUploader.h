#pragma once
// Works off the signed-in user's upload queue, one task at a time, on the dispatcher's worker:
// creates each bundle on the web service, sends every photo first at screen size and later at
// full size, closes the bundle and tells the user what happened. A failed request is retried on
// a fixed schedule; a lost connection stops the queue until the internet monitor reports the
// service back; a rejected sign-in stops the service.
//
// Threads and lifetimes:
// - Steps run on the worker (Dispatch::Schedule at kStepPriority). A retry wait does not hold
//   the worker: the next step is scheduled by a one-shot dispatcher timer, so image-cache copies
//   and other worker jobs run meanwhile.
// - StartWorking may be called from any thread. Construction, destruction, GetStatusText and
//   the connection observer run on the UI thread; what the user experience is told is posted to
//   the UI thread.
// - The destructor stops the queue: it cancels a request in flight (also an image-cache
//   download the step makes) and waits for a running step to end; a step that is only
//   scheduled, and a retry wait, are dropped. Everything scheduled, posted, armed or observed
//   holds the uploader weakly and does nothing once it is gone.
// - A task's follow-up (the full-size upload after the screen-size one, the completion after
//   the close) is queued once, when the task leaves the queue done or dropped, in the same
//   transaction that deletes it; a retry or a stop queues nothing. A completion deletes its
//   bundle's row in that transaction too.
// - Tasks that end one soon after another share a sync (WorkQueueTable): a loss of power may
//   bring back those finished in the last 20 ms, which are then done again. Whenever the queue
//   stops (empty, waiting to retry, offline, failed, going) the ends so far are synced first.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "LibCommon/JSON.h"
#include "LibInternet/Internet.h"
#include "LibThread/WeakRef.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"

namespace Quillbeacon {

class InternetMonitor;
class UserSession;

// What the uploader tells about its work (the user experience listens). Called on the UI
// thread, except OnQueueEmpty.
class UploadObserver {
 public:
  virtual void OnUploadProgress(const std::wstring& bundle_guid, int pending_photos) = 0;
  virtual void OnBackingUp() = 0;
  virtual void OnUploadsIdle() = 0;
  virtual void OnUploadFinished() = 0;
  virtual void OnProgressError(const std::wstring& bundle_guid) = 0;
  virtual void ShowBalloon(const std::wstring& bundle_guid, const std::wstring& text) = 0;
  virtual void ShowPhotoTooBig(const std::wstring& url, std::uint64_t size) = 0;
  // What the notification icon's tooltip asks for its text; empty: none.
  virtual void SetStatusTextFunction(std::function<std::wstring()> function) = 0;
  // The text of one of the uploader's status strings (BundleUploader::kStatusIdle and on).
  virtual std::wstring LoadStatusString(std::uint32_t id) = 0;
  // On the worker, each time a pass has found the queue empty, before the uploader decides to
  // stop: it looks again when work was started meanwhile. Must not wait for the UI thread.
  virtual void OnQueueEmpty() {}

 protected:
  ~UploadObserver() = default;
};

class BundleUploader {
 public:
  enum class TaskResult { kDone = 0, kRetry = 1, kDrop = 2 };

  // A task queued by another when that one leaves the queue.
  struct FollowUp {
    const wchar_t* command;
    json::Object data;
  };

  // How a task went, and what its leaving the queue (done or dropped) takes along in the same
  // transaction; a retry or a stop takes nothing.
  struct TaskOutcome {
    TaskResult result = TaskResult::kDone;
    // The full-size upload after a screen-size one, the completion after a close.
    std::optional<FollowUp> follow_up;
    // A completion: its bundle's row goes with it.
    bool deletes_bundle = false;
  };

  static constexpr int kStepPriority = 50;
  // Seconds before each retry of one task; a task is tried at most once more than this holds.
  static constexpr std::array<std::int64_t, 29> kRetryDelaySeconds{
      1,    5,    10,   60,   300,  900,  3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600,
      3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600, 3600};
  static constexpr std::uint64_t kMaxPhotoSize = 20971520;
  // Up to this size a photo is sent once, at full size.
  static constexpr std::uint64_t kMaxSmallPhotoSize = 131072;
  static constexpr int kScreenWidth = 1024;
  static constexpr int kScreenHeight = 768;
  // String resources of the tooltip: nothing left, one or more screen-size uploads, one or more
  // full-size uploads.
  static constexpr std::uint32_t kStatusIdle = 5007;
  static constexpr std::uint32_t kStatusScaledOne = 5008;
  static constexpr std::uint32_t kStatusScaledMany = 5009;
  static constexpr std::uint32_t kStatusOriginalOne = 5010;
  static constexpr std::uint32_t kStatusOriginalMany = 5011;

  struct Context {
    Dispatch& dispatch;
    InternetMonitor& monitor;
    // The signed-in user's session; kept while the uploader lives.
    std::shared_ptr<UserSession> session;
    // The web service's base URL (the configuration's service_url()).
    std::wstring service_url;
    // The observer to tell, on the UI thread (on the worker for OnQueueEmpty); it may go first,
    // and then nothing is told.
    WeakRef<UploadObserver> observer;
    // Run on the UI thread when the service rejects the sign-in.
    std::function<void()> stop_service;
    // Where the requests get their HTTP sessions.
    Environment environment;
  };

  // Starts working at once.
  explicit BundleUploader(Context context);
  ~BundleUploader();
  BundleUploader(const BundleUploader&) = delete;
  BundleUploader& operator=(const BundleUploader&) = delete;

  // Any thread: starts the queue unless it is already working (or the uploader is going).
  void StartWorking();
  // UI thread: the tooltip's text for the pending uploads.
  std::wstring GetStatusText() const;

  // Whether a step is scheduled, running or waiting to retry.
  bool working() const;
  // UI thread: whether a retry wait's timer is running.
  bool retry_armed() const { return retry_timer_ != 0; }
  // Waits until the queue has stopped; false when `limit` passed first.
  bool WaitForIdle(std::chrono::milliseconds limit) const;

  // One task (worker thread): the request the command stands for, with its failures mapped to
  // done, retry or drop. A passing failure (a time-out, a transport failure, 422, or a server
  // error: 500, 502, 503, 504) is retried; only what can never succeed is dropped. 401 and 900
  // stop the queue (they propagate).
  TaskOutcome DoTask(const std::wstring& bundle_guid, const std::wstring& command,
                     const std::wstring& data);

 private:
  // `keep_flags`: a restart after a lost connection keeps what earlier steps saw.
  void StartWorking(bool keep_flags);
  void ProcessQueueStep();
  // Under the lock.
  void ScheduleStep();
  void SetIdle();
  void SetIdleLocked();  // under the lock
  // The queue was found empty: stops, unless work was started meanwhile.
  void StopWhenEmpty();
  bool Aborted() const;
  // Worker: syncs the ends of the tasks finished so far; a failure is logged.
  void SyncFinishedTasks();
  // Worker: waits the schedule's next delay for a task that has had `retries` retries and
  // answers true, or answers false when the schedule is used up.
  bool RetryLater(std::int64_t task_id, std::size_t retries);
  // Worker: asks the UI thread to arm the retry timer.
  void WaitToRetry(std::int64_t task_id, std::int64_t seconds);
  // UI thread.
  void ArmRetryTimer(std::int64_t seconds);
  void OnRetryTimer();
  void OnConnectionRestored();
  void WatchConnection();

  // Each fills in what the task takes along before its request goes out, so that a dropped
  // task takes it too.
  void RunCommand(const std::wstring& bundle_guid, const std::wstring& command,
                  const json::Object& data, TaskOutcome& outcome);
  void DoUploadPhoto(const std::wstring& bundle_guid, const json::Object& data, bool full,
                     TaskOutcome& outcome);
  void DoCloseBundle(const std::wstring& bundle_guid, const json::Object& data,
                     TaskOutcome& outcome);
  void DoCompletedBundle(const std::wstring& bundle_guid, TaskOutcome& outcome);
  Internet::Url ServiceUrl(const std::wstring& path) const;

  // Runs the function with the observer on the UI thread, unless there is none by then.
  void Tell(std::function<void(UploadObserver&)> function);

  Context context_;

  mutable std::mutex lock_;  // guards the fields up to the flags
  mutable std::condition_variable idle_changed_;
  bool working_ = false;
  // A retry wait is pending: the next step is scheduled by the retry timer.
  bool waiting_ = false;
  // StartWorking came while working: the queue is looked at again before it stops, since the
  // caller's work may have been queued after the pass found the queue empty.
  bool look_again_ = false;
  int observer_id_ = 0;

  // Worker only (steps never run in parallel); OnConnectionRestored keeps them across a stop.
  std::atomic<bool> originals_seen_ = false;
  std::atomic<bool> errors_seen_ = false;

  // UI thread only.
  Platform::UINT_PTR retry_timer_ = 0;

  // Its token is cancelled first when the uploader goes: the step in flight sees it (Aborted)
  // and its requests end at once.
  WeakRefFactory<BundleUploader> weak_factory_{this};
};

}  // namespace Quillbeacon
