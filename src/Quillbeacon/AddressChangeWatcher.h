#pragma once
// Tells the connection monitor that the machine's network addresses or links changed, which
// is when a lost connection is most likely to come back. The callback runs on the watcher's
// own thread; it answers true to stop watching, false to wait for the next change.
//
// Destroying a watcher waits for a callback that is running (after cancelling the request it
// may be sending), so nothing it captured is used afterwards.

#include <functional>
#include <memory>

#include "LibThread/Cancellation.h"
#include "LibThread/Thread.h"
#include "Platform/Posix/FileDescriptor.h"
#include "Platform/Posix/StopSignal.h"

namespace Quillbeacon {

class AddressChangeWatcher {
 public:
  virtual ~AddressChangeWatcher() = default;
};

using AddressChangeCallback = std::function<bool()>;
using AddressChangeWatcherFactory =
    std::function<std::unique_ptr<AddressChangeWatcher>(AddressChangeCallback)>;

// The real watcher: a netlink route socket subscribed to address and link changes, polled by
// a thread until its stop signal is set. When the socket cannot be opened the reason
// is logged and the watcher watches nothing (the back-off timer still checks).
class NetlinkAddressChangeWatcher final : public AddressChangeWatcher {
 public:
  explicit NetlinkAddressChangeWatcher(AddressChangeCallback callback);
  ~NetlinkAddressChangeWatcher() override;
  NetlinkAddressChangeWatcher(const NetlinkAddressChangeWatcher&) = delete;
  NetlinkAddressChangeWatcher& operator=(const NetlinkAddressChangeWatcher&) = delete;

  // Whether the socket is open and the thread runs.
  bool watching() const { return watching_; }

 private:
  void Run();
  // Reads every queued message; true when one of them is an address or link change.
  bool Drain();

  AddressChangeCallback callback_;
  Platform::FileDescriptor socket_;
  Platform::StopSignal stop_;
  // Set before the thread is woken for good; ends a request the callback is sending.
  CancellationSource cancel_;
  bool watching_ = false;
  Thread thread_;
};

std::unique_ptr<AddressChangeWatcher> MakeNetlinkAddressChangeWatcher(
    AddressChangeCallback callback);

}  // namespace Quillbeacon
