#pragma once
// A private session bus for a test: dbus-daemon with a configuration of its own, listening on a
// socket in a temporary folder, ended with the object. Nothing of the desktop's own bus is used.

#include <sys/types.h>

#include <string>

#include "Helpers/TempFolder.h"

namespace Quillbeacon::Testing {

class DbusDaemon {
 public:
  // Fails the test when the daemon does not start and tell its address within the wait limit.
  DbusDaemon();
  ~DbusDaemon();
  DbusDaemon(const DbusDaemon&) = delete;
  DbusDaemon& operator=(const DbusDaemon&) = delete;

  // The D-Bus address clients connect to.
  const std::string& address() const { return address_; }

  // The bus goes away, its clients cut off; Start brings a new one up at the same address.
  void Stop();
  void Start();

 private:
  TempFolder folder_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace Quillbeacon::Testing
