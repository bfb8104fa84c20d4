#include "Quillbeacon/InternetMonitor.h"

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"
#include "LibInternet/Internet.h"
#include "LibService/ServiceApi.h"
#include "LibService/ServiceProtocol.h"
#include "LibService/ServiceRequest.h"
#include "LibThread/UiThread.h"

namespace Quillbeacon {

InternetMonitor::InternetMonitor(Dispatch& dispatch, std::function<ConnectionObserver*()> observer,
                                 std::wstring service_url, Environment environment,
                                 AddressChangeWatcherFactory watcher_factory)
    : dispatch_(dispatch),
      observer_(std::move(observer)),
      service_url_(std::move(service_url)),
      environment_(std::move(environment)),
      watcher_factory_(std::move(watcher_factory)) {}

InternetMonitor::~InternetMonitor() {
  weak_factory_.Invalidate();
  if (timer_id_ != 0)
    dispatch_.KillTimer(timer_id_);
  watcher_.reset();
  check_thread_.Join();
}

void InternetMonitor::Start() {
  if (!IsUiThread()) {
    dispatch_.Post(weak_factory_.GetWeakRef(), [](InternetMonitor& self) { self.Start(); });
    return;
  }
  {
    std::lock_guard guard(lock_);
    if (running_)
      return;
    running_ = true;
  }
  // Each outage follows the schedule from its start, so a second outage is not checked
  // every second.
  position_ = 0;
  if (ConnectionObserver* observer = observer_())
    observer->OnInternetDisconnected();
  timer_id_ = dispatch_.SetTimer(
      kRecheckDelays[0], weak_factory_.GetWeakRef(),
      [](InternetMonitor& self, Platform::UINT_PTR id) { self.ScheduleCheck(id); });
  watcher_.reset();
  if (watcher_factory_) {
    watcher_ = watcher_factory_([weak = weak_factory_.GetWeakRef()] {
      bool answered = false;
      weak.Run([&](InternetMonitor& self) { answered = self.CheckConnection(); });
      return answered;
    });
  }
}

int InternetMonitor::AddObserver(std::function<void()> observer) {
  std::lock_guard guard(lock_);
  const int id = ++last_observer_id_;
  observers_.emplace(id, std::move(observer));
  return id;
}

void InternetMonitor::RemoveObserver(int id) {
  std::lock_guard guard(lock_);
  observers_.erase(id);
}

std::size_t InternetMonitor::observer_count() const {
  std::lock_guard guard(lock_);
  return observers_.size();
}

bool InternetMonitor::running() const {
  std::lock_guard guard(lock_);
  return running_;
}

void InternetMonitor::StartCheck(std::function<void(InternetMonitor&)> work) {
  check_thread_.Begin(
      [weak = weak_factory_.GetWeakRef(), cancel = weak_factory_.token(), work = std::move(work)] {
        ScopedCancellation cancellation(cancel);
        weak.Run(work);
      });
}

void InternetMonitor::CheckNow() {
  if (checking())
    return;
  StartCheck([](InternetMonitor& self) { self.CheckConnection(); });
}

void InternetMonitor::ScheduleCheck(Platform::UINT_PTR timer_id) {
  if (checking())
    return;
  Platform::UINT delay = kRecheckDelays.back();
  if (position_ < kRecheckDelays.size()) {
    delay = kRecheckDelays[position_++];
    dispatch_.ResetTimer(timer_id, delay);
  }
  StartCheck([delay](InternetMonitor& self) {
    if (!self.CheckConnection()) {
      QB_LOG(3) << L"CheckConnection returned false. Checking again in " << delay / 1000
                << L" seconds";
    }
  });
}

bool InternetMonitor::CheckConnection() {
  try {
    GetServiceJson(
        MakeCredentialedUrl(service_url_, ServiceProtocol::kCheckConnectionUser, std::wstring()),
        environment_.http_sessions());
  } catch (const std::exception& error) {
    // Any failure is a failed check: a portal page answering 200 with HTML is no service.
    QB_LOG(1) << L"Exception caught: " << error;
    return false;
  }
  if (weak_factory_.token().IsCancelled())
    return true;  // the monitor is going: nothing more to tell
  if (IsUiThread())
    OnlineStep();
  else
    dispatch_.Post(weak_factory_.GetWeakRef(), [](InternetMonitor& self) { self.OnlineStep(); });
  return true;
}

void InternetMonitor::OnlineStep() {
  std::map<int, std::function<void()>> observers;
  {
    std::lock_guard guard(lock_);
    if (!running_)
      return;
    running_ = false;
    observers = observers_;
  }
  if (timer_id_ != 0) {
    dispatch_.KillTimer(timer_id_);
    timer_id_ = 0;
  }
  watcher_.reset();
  if (ConnectionObserver* observer = observer_())
    observer->OnInternetConnected();
  // A copy: each observer removes itself while it runs.
  for (auto& [id, observer] : observers)
    observer();
}

}  // namespace Quillbeacon
