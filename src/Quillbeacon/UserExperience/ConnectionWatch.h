#pragma once
// What a window may ask of the connection monitor: to hear, once, that the web service can be
// reached again. The monitor implements it above this folder (InternetMonitor); a window holds
// it only through its context.

#include <functional>

namespace Quillbeacon {

class ConnectionWatch {
 public:
  // Any thread: starts watching unless already watching.
  virtual void Start() = 0;
  // Any thread: the observer is called on the UI thread once the service answers again. Ids
  // start at 1 and are never reused.
  virtual int AddObserver(std::function<void()> observer) = 0;
  virtual void RemoveObserver(int id) = 0;

 protected:
  ~ConnectionWatch() = default;
};

}  // namespace Quillbeacon
