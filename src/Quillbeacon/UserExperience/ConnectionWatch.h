#pragma once
// What a window may ask of the connection monitor: to hear, once, that the web service can be
// reached again. The monitor implements it above this folder (InternetMonitor); a window holds
// it only through its context.
//
// The context hands it out as a plain pointer, asked afresh at each use and never kept, because
// it cannot go while a window asks: the application owns the monitor, builds it before the user
// experience and destroys it after that (Application::DestroyComponents); the user experience
// closes its windows and ends the browser runtime that calls them in its own destructor. A
// window asks only on the UI thread (its natives, its close, the observer), the thread that
// destroys the application, so the monitor cannot go during a call either. Signing out and
// reconnecting keep the one monitor. Before it is built and once its destruction has begun the
// context answers null.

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
