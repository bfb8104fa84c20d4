#pragma once
// Notices that the web service can be reached again after a component lost the connection
// (status 900). The component registers an observer and calls Start; from then on the service
// is checked on a back-off schedule and whenever the machine's addresses change, and the first
// check that gets an answer ends the watch, tells the connection observer (the user experience)
// the program is online and calls the observers in id order.
//
// Start, ScheduleCheck, CheckNow and the online step run on the UI thread; observers may be
// added and removed from any thread. At most one check thread runs at a time; destroying the
// monitor cancels its request and joins it, and the address-change watcher, so no check
// outlives the monitor; what it posted or armed holds it weakly and does nothing afterwards.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "LibThread/Thread.h"
#include "LibThread/WeakRef.h"
#include "Quillbeacon/AddressChangeWatcher.h"
#include "Quillbeacon/Dispatch/Dispatch.h"
#include "Quillbeacon/Environment/Environment.h"
#include "Quillbeacon/UserExperience/ConnectionWatch.h"

namespace Quillbeacon {

// What the monitor tells about the connection (the user experience listens). Called on the UI
// thread.
class ConnectionObserver {
 public:
  virtual void OnInternetDisconnected() = 0;
  virtual void OnInternetConnected() = 0;

 protected:
  ~ConnectionObserver() = default;
};

class InternetMonitor final : public ConnectionWatch {
 public:
  // Milliseconds between checks; the last entry repeats.
  static constexpr std::array<Platform::UINT, 8> kRecheckDelays{1000,  1000,  5000,  10000,
                                                                30000, 60000, 60000, 300000};

  // `observer` answers whom to tell about the offline state, or null while there is none. It is
  // asked on the UI thread only, right before the call, so a plain pointer is enough: the user
  // experience it answers is destroyed on that thread too, before the monitor.
  // `service_url` is the base of the service (the configuration's service_url()); the checks run on
  // the environment's HTTP sessions.
  InternetMonitor(Dispatch& dispatch, std::function<ConnectionObserver*()> observer,
                  std::wstring service_url, Environment environment,
                  AddressChangeWatcherFactory watcher_factory = MakeNetlinkAddressChangeWatcher);
  ~InternetMonitor();
  InternetMonitor(const InternetMonitor&) = delete;
  InternetMonitor& operator=(const InternetMonitor&) = delete;

  // Any thread: starts watching unless already watching. The schedule starts again from its
  // first entry.
  void Start() override;
  // Any thread. Ids start at 1 and are never reused.
  int AddObserver(std::function<void()> observer) override;
  void RemoveObserver(int id) override;
  // UI thread: one check at once, unless a check is still running.
  void CheckNow();
  // One check; true when the service answered. Never throws. On success while watching, the
  // online step follows on the UI thread.
  bool CheckConnection();
  // The back-off timer's function.
  void ScheduleCheck(Platform::UINT_PTR timer_id);

  bool running() const;
  std::size_t observer_count() const;
  // Whether a check thread is still at work.
  bool checking() const { return check_thread_.IsRunning(); }

 private:
  void OnlineStep();
  void StartCheck(std::function<void(InternetMonitor&)> work);

  Dispatch& dispatch_;
  std::function<ConnectionObserver*()> observer_;
  std::wstring service_url_;
  const Environment environment_;
  AddressChangeWatcherFactory watcher_factory_;

  mutable std::mutex lock_;  // guards the fields below
  int last_observer_id_ = 0;
  std::map<int, std::function<void()>> observers_;
  bool running_ = false;

  // UI thread only.
  Platform::UINT_PTR timer_id_ = 0;
  std::size_t position_ = 0;
  std::unique_ptr<AddressChangeWatcher> watcher_;
  // Joined when the monitor goes, after the factory has ended its request.
  Thread check_thread_;
  // Its token ends the request of a check when the monitor goes.
  WeakRefFactory<InternetMonitor> weak_factory_{this};
};

}  // namespace Quillbeacon
