#include "Quillbeacon/BundleUploader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibService/ServiceApi.h"
#include "LibService/ServiceRequest.h"
#include "LibWin32/Image.h"
#include "Quillbeacon/InternetMonitor.h"
#include "Quillbeacon/UserData/UserSession.h"

namespace Quillbeacon {
namespace {

constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kUnprocessable = 422;
constexpr int kServerError = 500;
constexpr int kBadGateway = 502;
constexpr int kUnavailable = 503;
constexpr int kGatewayTimeout = 504;

constexpr const wchar_t* kOctetStream = L"application/octet-stream";

// The task a retry count belongs to. Counts are kept for the whole process, so that a new
// uploader (after a sign-out, or a stop for a lost connection) goes on counting; the user's
// database is part of the key because ids are only unique within one queue, and the task's
// own columns are because a deleted task's id may be given to a newer one.
struct TaskKey {
  std::wstring database;
  std::int64_t id = -1;
  std::wstring bundle_guid;
  std::wstring command;
  std::wstring data;
  bool operator==(const TaskKey&) const = default;
};

struct RetryBook {
  std::mutex mutex;
  TaskKey last_task;
  std::size_t retry_count = 0;
};

RetryBook& Retries() {
  static RetryBook book;
  return book;
}

// The retries already made for the task, starting afresh when another task ran since.
std::size_t RetriesSoFar(const TaskKey& task) {
  RetryBook& book = Retries();
  std::lock_guard guard(book.mutex);
  if (!(book.last_task == task)) {
    book.last_task = task;
    book.retry_count = 0;
  }
  return book.retry_count;
}

void CountRetry() {
  RetryBook& book = Retries();
  std::lock_guard guard(book.mutex);
  ++book.retry_count;
}

// A text of a task as the log may quote it: an id in full, a longer text cut, so that no task
// makes a line of unbounded size.
std::wstring CutForLog(const std::wstring& text) {
  constexpr std::size_t kMaxQuoted = 40;  // a GUID in braces has 38
  if (text.size() <= kMaxQuoted)
    return text;
  return text.substr(0, kMaxQuoted) + L"...(" + std::to_wstring(text.size()) + L" characters)";
}

// The task's data as the log may show it: the ids, the size of lists, and nothing of the
// recipients, addresses or message a bundle request carries.
std::wstring DescribeTaskData(const std::wstring& data) {
  json::Object object;
  try {
    object = json::Parse(data);
  } catch (const std::exception&) {
    return L"(not a JSON object, " + std::to_wstring(data.size()) + L" characters)";
  }
  std::wstring text = L"{";
  for (const std::wstring& name : object.Names()) {
    if (text.size() > 1)
      text += L",";
    text += CutForLog(name) + L":";
    const json::ConstElement value = object[name];
    if ((name == L"photo_guid" || name == L"bundle_guid") && value.kind() == json::Kind::String) {
      text += json::ToString(json::String(CutForLog(value.AsString())));
    } else if (value.kind() == json::Kind::Array) {
      text += L"[" + std::to_wstring(value.AsArray().Size()) + L" items]";
    } else {
      text += L"...";
    }
  }
  return text + L"}";
}

// A count of the summary, truncated toward zero.
long long WholeNumber(const json::Object& bundle, const wchar_t* name) {
  return static_cast<long long>(std::trunc(bundle[name].AsNumber()));
}

// Deletes a task that leaves the queue, done or dropped, with its follow-up or its bundle's row
// in the same transaction; a retry or a stop leaves both for the next attempt.
void EndTask(WorkQueueTable& queue, const TaskKey& task,
             const BundleUploader::TaskOutcome& outcome) {
  if (outcome.follow_up) {
    queue.DeleteTaskAndQueue(task.id, task.bundle_guid, task.command, task.data,
                             outcome.follow_up->command, outcome.follow_up->data);
  } else if (outcome.deletes_bundle) {
    queue.DeleteTaskAndBundle(task.id, task.bundle_guid, task.command, task.data);
  } else {
    queue.DeleteTask(task.id, task.bundle_guid, task.command, task.data);
  }
}

}  // namespace

BundleUploader::BundleUploader(Context context) : context_(std::move(context)) {
  StartWorking();
}

BundleUploader::~BundleUploader() {
  // A running step sees itself aborted (its request ends at once) and returns; a step that has
  // not started never will.
  weak_factory_.Invalidate();
  int observer_id = 0;
  {
    std::lock_guard guard(lock_);
    SetIdleLocked();
    std::swap(observer_id, observer_id_);
  }
  if (observer_id != 0)
    context_.monitor.RemoveObserver(observer_id);
  if (retry_timer_ != 0)
    context_.dispatch.KillTimer(retry_timer_);
  // Posted after everything this uploader told the controller, so that none of it sets the
  // function again.
  Tell([](UploadObserver& observer) { observer.SetStatusTextFunction(nullptr); });
}

void BundleUploader::Tell(std::function<void(UploadObserver&)> function) {
  context_.dispatch.Post(
      [observer = context_.observer, function = std::move(function)] { observer.Run(function); });
}

bool BundleUploader::Aborted() const {
  return weak_factory_.token().IsCancelled();
}

bool BundleUploader::working() const {
  std::lock_guard guard(lock_);
  return working_;
}

bool BundleUploader::WaitForIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  return idle_changed_.wait_for(lock, limit, [this] { return !working_; });
}

void BundleUploader::StartWorking() {
  StartWorking(false);
}

void BundleUploader::StartWorking(bool keep_flags) {
  {
    std::lock_guard guard(lock_);
    if (Aborted())
      return;
    if (working_) {
      look_again_ = true;
      return;
    }
    working_ = true;
    look_again_ = false;
  }
  // Nothing runs a step until the one scheduled below, so the flags are this caller's.
  try {
    WorkQueueTable& queue = context_.session->work_queue();
    const std::int32_t scaled = queue.CountScaledUploads();
    const std::int32_t originals = queue.CountOriginalUploads();
    if (scaled != 0 || originals != 0) {
      Tell([weak = weak_factory_.GetWeakRef()](UploadObserver& observer) {
        observer.SetStatusTextFunction([weak] {
          std::wstring text;
          weak.Run([&](BundleUploader& self) { text = self.GetStatusText(); });
          return text;
        });
      });
    }
    if (!keep_flags)
      originals_seen_ = originals > 0;
  } catch (const std::exception& error) {
    // The first step meets the same database and reports it.
    QB_LOG(1) << L"Couldn't count the pending uploads, e:" << error;
  }
  if (!keep_flags)
    errors_seen_ = false;
  QB_LOG(2) << L"Starting the next piece of bundle work.";
  std::lock_guard guard(lock_);
  ScheduleStep();
}

void BundleUploader::ScheduleStep() {
  context_.dispatch.Schedule(kStepPriority, weak_factory_.GetWeakRef(),
                             [](BundleUploader& self) { self.ProcessQueueStep(); });
}

void BundleUploader::SetIdle() {
  std::lock_guard guard(lock_);
  SetIdleLocked();
}

void BundleUploader::SetIdleLocked() {
  // Everything is done under the lock: once working is clear the destructor may go on.
  if (!working_)
    return;
  Tell([](UploadObserver& observer) { observer.OnUploadsIdle(); });
  working_ = false;
  waiting_ = false;
  idle_changed_.notify_all();
}

void BundleUploader::StopWhenEmpty() {
  // One hold of the lock for the look and the stop: a StartWorking is either seen here or
  // finds the queue stopped and starts it itself.
  std::lock_guard guard(lock_);
  if (look_again_ && !Aborted()) {
    look_again_ = false;
    QB_LOG(2) << L"Work was started meanwhile: looking again.";
    ScheduleStep();
    return;
  }
  QB_LOG(2) << L"Nothing left to do.";
  SetIdleLocked();
}

void BundleUploader::ProcessQueueStep() {
  TaskKey task;
  std::size_t retries = 0;
  try {
    if (Aborted()) {
      QB_LOG(2) << L"Bundle task queue processing aborted.";
      SyncFinishedTasks();
      SetIdle();
      return;
    }
    WorkQueueTable& queue = context_.session->work_queue();
    task.database = FromPath(context_.session->database_path());
    if (!queue.Next(task.id, task.bundle_guid, task.command, task.data)) {
      SyncFinishedTasks();
      context_.observer.Run([](UploadObserver& observer) { observer.OnQueueEmpty(); });
      StopWhenEmpty();
      return;
    }
    retries = RetriesSoFar(task);
    QB_LOG(2) << L"Performing task: id:" << task.id << L"bundle:" << CutForLog(task.bundle_guid)
              << L", command:" << CutForLog(task.command) << L", data: "
              << DescribeTaskData(task.data);
    const auto start = std::chrono::steady_clock::now();
    const TaskOutcome outcome = DoTask(task.bundle_guid, task.command, task.data);
    const TaskResult result = outcome.result;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    QB_LOG(2) << L"Task id:" << task.id << L", command:" << CutForLog(task.command) << L" took "
              << elapsed.count() << L" msecs.";

    if (result != TaskResult::kDone && Aborted()) {
      // The request was cancelled with the uploader: neither a failure nor a retry.
      QB_LOG(2) << L"Bundle task queue processing aborted.";
      SyncFinishedTasks();
      SetIdle();
      return;
    }
    bool drop = result == TaskResult::kDrop;
    if (result == TaskResult::kDone) {
      EndTask(queue, task, outcome);
      QB_LOG(2) << L"Succesfully completed task id:" << task.id;
    } else if (result == TaskResult::kRetry) {
      SyncFinishedTasks();
      if (RetryLater(task.id, retries))
        return;
      // A task given up on failed like a dropped one: its bundle says so.
      QB_LOG(2) << L"Giving up on retrying task id:" << task.id;
      drop = true;
    }
    if (drop) {
      errors_seen_ = true;
      queue.AddBundleError(task.bundle_guid);
      Tell([guid = task.bundle_guid](UploadObserver& observer) { observer.OnProgressError(guid); });
      QB_LOG(2) << L"Dropping task id:" << task.id;
      // A dropped close still completes its bundle, and a photo whose screen-size copy failed
      // is still backed up.
      EndTask(queue, task, outcome);
    }
    std::lock_guard guard(lock_);
    ScheduleStep();
    return;
  } catch (const DiskFullError& error) {
    // Storing the task's outcome found the disk full: its transaction rolled back, so the task
    // is still queued and runs again on the retry schedule, once there may be room.
    QB_LOG(1) << L"The disk is full; the task stays queued, e:" << error;
    SyncFinishedTasks();
    if (task.id >= 0 && RetryLater(task.id, retries))
      return;
  } catch (const Exception& error) {
    QB_LOG(1) << L"Exception raised while processing work queue, e:" << error;
  } catch (const std::exception& error) {
    QB_LOG(1) << L"std::exception raised while processing work queue, e:" << error;
  }
  SyncFinishedTasks();
  SetIdle();
}

void BundleUploader::SyncFinishedTasks() {
  try {
    context_.session->work_queue().SyncCompletions();
  } catch (const std::exception& error) {
    // They stay written; the next synced commit takes them to the disk.
    QB_LOG(1) << L"Couldn't sync the finished tasks, e:" << error;
  }
}

bool BundleUploader::RetryLater(std::int64_t task_id, std::size_t retries) {
  if (retries >= kRetryDelaySeconds.size())
    return false;
  CountRetry();
  WaitToRetry(task_id, kRetryDelaySeconds[retries]);
  return true;
}

void BundleUploader::WaitToRetry(std::int64_t task_id, std::int64_t seconds) {
  QB_LOG(2) << L"Waiting " << seconds * 1000 << L" msecs to retry task id:" << task_id;
  std::lock_guard guard(lock_);
  if (Aborted()) {
    QB_LOG(2) << L"Bundle task queue processing aborted.";
    SetIdleLocked();
    return;
  }
  waiting_ = true;
  context_.dispatch.Post(weak_factory_.GetWeakRef(),
                         [seconds](BundleUploader& self) { self.ArmRetryTimer(seconds); });
}

void BundleUploader::ArmRetryTimer(std::int64_t seconds) {
  {
    std::lock_guard guard(lock_);
    if (Aborted() || !waiting_)
      return;
  }
  retry_timer_ = context_.dispatch.SetOneShotTimer(
      static_cast<Platform::UINT>(seconds * 1000), weak_factory_.GetWeakRef(),
      [](BundleUploader& self, Platform::UINT_PTR) { self.OnRetryTimer(); });
}

void BundleUploader::OnRetryTimer() {
  retry_timer_ = 0;
  std::lock_guard guard(lock_);
  if (Aborted() || !waiting_)
    return;
  waiting_ = false;
  ScheduleStep();
}

void BundleUploader::WatchConnection() {
  {
    std::lock_guard guard(lock_);
    if (Aborted() || observer_id_ != 0)
      return;
    observer_id_ = context_.monitor.AddObserver(BindWeak(
        weak_factory_.GetWeakRef(), [](BundleUploader& self) { self.OnConnectionRestored(); }));
  }
  context_.monitor.Start();
}

void BundleUploader::OnConnectionRestored() {
  int observer_id = 0;
  {
    std::lock_guard guard(lock_);
    std::swap(observer_id, observer_id_);
  }
  if (observer_id != 0)
    context_.monitor.RemoveObserver(observer_id);
  // A restart after a lost connection keeps what the earlier steps saw.
  StartWorking(true);
}

BundleUploader::TaskOutcome BundleUploader::DoTask(const std::wstring& bundle_guid,
                                                   const std::wstring& command,
                                                   const std::wstring& data) {
  TaskOutcome outcome;
  const auto drop = [&] {
    QB_LOG(1) << L"This item cannot be re-tried.";
    outcome.result = TaskResult::kDrop;
    return outcome;
  };
  const auto retry = [&] {
    outcome.result = TaskResult::kRetry;
    return outcome;
  };
  try {
    // The step's requests, and a download the image cache makes for it, end at once when the
    // uploader goes.
    ScopedCancellation cancellation(weak_factory_.token());
    RunCommand(bundle_guid, command, json::Parse(data), outcome);
    return outcome;
  } catch (const ServiceError& error) {
    switch (error.status()) {
      case kBadRequest:
        QB_LOG(1) << L"The operation failed because the the server couldn't match the data.";
        return drop();
      case kUnauthorized:
        QB_LOG(1) << L"The operation failed because the user is no longer properly "
                     L"authenticated.";
        if (context_.stop_service)
          context_.dispatch.Post(context_.stop_service);
        throw;
      case kTimeoutStatus:
      case kUnprocessable:
      case kBadGateway:
      case kUnavailable:
      case kTransportFailureStatus:
        QB_LOG(1) << L"The operation failed because of a connection issue, retrying.";
        return retry();
      case kServerError:
      case kGatewayTimeout:
        // The service's own trouble passes like a connection's: the photo, often a full-size
        // one whose bundle the user was already told was sent, must not be lost to it.
        QB_LOG(1) << L"The operation failed because of a server error, retrying.";
        return retry();
      case kConnectionLostStatus:
        QB_LOG(1) << L"The operation failed because the connection was lost.";
        WatchConnection();
        throw;
      case kOtherFailureStatus:
        QB_LOG(1) << L"The operation failed because of a connection issue.";
        return drop();
      default:
        QB_LOG(1) << L"ServiceError raised: " << error;
        return drop();
    }
  } catch (const DiskFullError& error) {
    QB_LOG(1) << L"The operation failed because the disk is full, retrying, e:" << error;
    return retry();
  } catch (const Exception& error) {
    QB_LOG(1) << L"Exception raised: " << error;
    return drop();
  } catch (const std::exception& error) {
    QB_LOG(1) << L"std::exception raised: " << error;
    return drop();
  }
}

void BundleUploader::RunCommand(const std::wstring& bundle_guid, const std::wstring& command,
                                const json::Object& data, TaskOutcome& outcome) {
  if (command == WorkQueueTable::kCancelBundle) {
    PostServiceJson(ServiceUrl(L"/api/bundle/cancel"), data, context_.environment.http_sessions());
  } else if (command == WorkQueueTable::kCreateBundle) {
    PostServiceJson(ServiceUrl(L"/api/bundle"), data, context_.environment.http_sessions());
  } else if (command == WorkQueueTable::kUploadScaledPhoto) {
    DoUploadPhoto(bundle_guid, data, false, outcome);
  } else if (command == WorkQueueTable::kCloseBundle) {
    DoCloseBundle(bundle_guid, data, outcome);
  } else if (command == WorkQueueTable::kUploadPhoto) {
    DoUploadPhoto(bundle_guid, data, true, outcome);
  } else if (command == WorkQueueTable::kCompletedBundle) {
    DoCompletedBundle(bundle_guid, outcome);
  }
}

Internet::Url BundleUploader::ServiceUrl(const std::wstring& path) const {
  return MakeCredentialedUrl(context_.service_url + path, context_.session->email(),
                             context_.session->user_token());
}

void BundleUploader::DoUploadPhoto(const std::wstring& bundle_guid, const json::Object& data,
                                   bool full, TaskOutcome& outcome) {
  WorkQueueTable& queue = context_.session->work_queue();
  if (full) {
    originals_seen_ = true;
    Tell([](UploadObserver& observer) { observer.OnBackingUp(); });
  } else {
    const int pending = queue.CountPendingPhotos(bundle_guid);
    Tell([bundle_guid, pending](UploadObserver& observer) {
      observer.OnUploadProgress(bundle_guid, pending);
    });
  }
  const std::wstring photo_id = data[L"photo_guid"].AsString();
  const std::wstring path = context_.session->LoadImage(photo_id);
  std::ifstream file(ToPath(path), std::ios::binary | std::ios::ate);
  if (!file)
    Raise(Exception(L"File not found."));
  const auto end = file.tellg();
  if (end < 0)
    Raise(Exception(L"File not found."));
  const auto size = static_cast<std::uint64_t>(end);
  if (size > kMaxPhotoSize) {
    // The cache refuses such photos; this one grew after it was cached.
    std::wstring url = photo_id;
    try {
      url = context_.session->image_cache().QueryUrl(photo_id);
    } catch (const std::exception&) {
    }
    QB_LOG(1) << L"'" << UrlForLog(url) << L"' is too big: size=" << size << L" max="
              << kMaxPhotoSize;
    Tell([url, size](UploadObserver& observer) { observer.ShowPhotoTooBig(url, size); });
    Raise(Exception(L"Photo is too big."));
  }
  json::Object params = data;
  if (size > kMaxSmallPhotoSize && !full) {
    // The original follows once this task is over, whatever the screen-size copy met.
    outcome.follow_up = FollowUp{WorkQueueTable::kUploadPhoto, data};
    QB_LOG(2) << L"Preparing scaled photo to upload, id:" << photo_id;
    std::stringstream scaled;
    SaveScaledImage(path, kScreenWidth, kScreenHeight, L"image/jpeg", scaled);
    const auto length = static_cast<std::uint64_t>(scaled.tellp());
    QB_LOG(2) << L"Uploading scaled photo, id:" << photo_id << L", content-length:" << length;
    params[L"type"] = L"screen";
    PostServiceData(ServiceUrl(L"/api/photo"), params, scaled, length, kOctetStream,
                    context_.environment.http_sessions());
    return;
  }
  file.seekg(0);
  QB_LOG(2) << L"Uploading full photo, id:" << photo_id << L", content-length:" << size;
  params[L"type"] = L"full";
  PostServiceData(ServiceUrl(L"/api/photo"), params, file, size, kOctetStream,
                  context_.environment.http_sessions());
}

void BundleUploader::DoCloseBundle(const std::wstring& bundle_guid, const json::Object& data,
                                   TaskOutcome& outcome) {
  WorkQueueTable& queue = context_.session->work_queue();
  outcome.follow_up = FollowUp{WorkQueueTable::kCompletedBundle, data};
  PostServiceJson(ServiceUrl(L"/api/bundle/close"), data, context_.environment.http_sessions());

  json::Object bundle;
  queue.GetBundle(bundle_guid, bundle);
  const long long photos = WholeNumber(bundle, L"photos");
  const long long errors = WholeNumber(bundle, L"errors");
  const std::wstring message = bundle[L"message"].AsString();
  if (errors != 0)
    errors_seen_ = true;

  const std::wstring plural = photos > 1 ? L"s" : L"";
  std::wstring text;
  if (errors != 0)
    text = L"An error occurred sharing your photo" + plural + L"\n";
  else
    text = std::to_wstring(photos) + L" photo" + plural + L" successfully shared\n";
  text += message + L".\n";
  const std::int32_t scaled = queue.CountScaledUploads();
  if (errors != 0)
    text += L"Click here to view details";
  else if (scaled > 0)
    text += L"Now sharing next photo set";
  else if (queue.CountOriginalUploads() > 0)
    text += L"Backing up your full-size originals";
  else
    text += L"All photos shared and originals backed up";

  if (scaled == 0)
    Tell([](UploadObserver& observer) { observer.OnUploadFinished(); });
  Tell([bundle_guid, text](UploadObserver& observer) { observer.ShowBalloon(bundle_guid, text); });
}

void BundleUploader::DoCompletedBundle(const std::wstring& bundle_guid, TaskOutcome& outcome) {
  WorkQueueTable& queue = context_.session->work_queue();
  // The row goes when the task does, in its transaction.
  outcome.deletes_bundle = true;
  if (originals_seen_ && !errors_seen_ && queue.CountOriginalUploads() == 0) {
    Tell([bundle_guid](UploadObserver& observer) {
      observer.ShowBalloon(bundle_guid, L"All shared photos backed up!");
    });
  }
}

std::wstring BundleUploader::GetStatusText() const {
  WorkQueueTable& queue = context_.session->work_queue();
  std::int32_t count = queue.CountScaledUploads();
  std::uint32_t id = count == 1 ? kStatusScaledOne : kStatusScaledMany;
  if (count == 0) {
    count = queue.CountOriginalUploads();
    id = count == 0 ? kStatusIdle : count == 1 ? kStatusOriginalOne : kStatusOriginalMany;
  }
  std::wstring text;
  context_.observer.Run([&](UploadObserver& observer) { text = observer.LoadStatusString(id); });
  const std::size_t percent = text.find(L'%');
  if (percent != std::wstring::npos)
    text.replace(percent, std::min<std::size_t>(2, text.size() - percent), std::to_wstring(count));
  return text;
}

}  // namespace Quillbeacon
