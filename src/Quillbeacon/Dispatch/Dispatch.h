#pragma once
// The main program's dispatcher: one hidden window on the UI thread and one worker thread.
// Through the window any thread can run a function on the UI thread, components own timers
// that call functions and handle window messages by number or by registered name; through the
// worker, background tasks run one at a time by priority. The window, of class
// "quillbeacon_service", is also what the companion programs find and send their data to.
//
// Everything but Post and Schedule is called on the UI thread. Nothing here catches what a
// posted function, timer function, handler or task throws: each catches its own failures.
//
// Work that must not outlive its component is given with the component's weak reference
// (LibThread/WeakRef.h): the function then gets the component, and does nothing once it is gone.
// A timer of a component that is gone still fires until it is killed (a one-shot timer once).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "LibThread/PriorityPool.h"
#include "LibThread/WeakRef.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon {

class Dispatch {
 public:
  using Function = std::function<void()>;
  using TimerFunction = std::function<void(Platform::UINT_PTR)>;
  using Handler =
      std::function<Platform::LRESULT(Platform::UINT, Platform::WPARAM, Platform::LPARAM)>;

  static constexpr const wchar_t* kClassName = L"quillbeacon_service";
  static constexpr Platform::UINT kRunPosted = Platform::WM_USER + 1;

  // Raises WindowsError "Couldn't create Dispatch window." when the window cannot be made.
  Dispatch();
  // Waits for every queued and running task, destroys the window (posted functions that have
  // not run are dropped), then stops the worker.
  ~Dispatch();
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // Any thread: runs the function later on the UI thread, in posting order.
  void Post(Function function);
  // function(target) unless the target is gone by then.
  template <class T, class F>
  void Post(WeakRef<T> target, F function) {
    Post(Function(BindWeak(std::move(target), std::move(function))));
  }

  // A repeating timer calling the function with its id; ids are never reused.
  Platform::UINT_PTR SetTimer(Platform::UINT milliseconds, TimerFunction function);
  void KillTimer(Platform::UINT_PTR id);
  // Restarts the window timer with a new interval; the function stays as it is.
  void ResetTimer(Platform::UINT_PTR id, Platform::UINT milliseconds);
  // A timer whose function runs once, after which the timer is killed.
  Platform::UINT_PTR SetOneShotTimer(Platform::UINT milliseconds, TimerFunction function);
  // function(target, id) unless the target is gone by then.
  template <class T, class F>
  Platform::UINT_PTR SetTimer(Platform::UINT milliseconds, WeakRef<T> target, F function) {
    return SetTimer(milliseconds, TimerFunction(BindWeak(std::move(target), std::move(function))));
  }
  template <class T, class F>
  Platform::UINT_PTR SetOneShotTimer(Platform::UINT milliseconds, WeakRef<T> target, F function) {
    return SetOneShotTimer(milliseconds,
                           TimerFunction(BindWeak(std::move(target), std::move(function))));
  }

  // Handlers for messages other than the two the window handles itself; a later registration
  // for the same message replaces the earlier one. The named form raises WindowsError
  // "Couldn't register window message".
  void Register(Platform::UINT message, Handler handler);
  void Register(const std::wstring& message_name, Handler handler);
  // The message goes to the window's default handling again.
  void Unregister(Platform::UINT message);

  // Any thread: queues the task on the worker; the highest priority runs next.
  void Schedule(int priority, Function task);
  // task(target) unless the target is gone when the task's turn comes.
  template <class T, class F>
  void Schedule(int priority, WeakRef<T> target, F task) {
    Schedule(priority, Function(BindWeak(std::move(target), std::move(task))));
  }

  Platform::HWND window() const { return window_; }

 private:
  Platform::LRESULT ProcessWindowMessage(Platform::HWND window, Platform::UINT message,
                                         Platform::WPARAM wParam, Platform::LPARAM lParam);
  void RunPosted(Platform::LPARAM id);
  void OnTimer(Platform::UINT_PTR id);

  std::map<Platform::UINT, Handler> handlers_;
  struct Timer {
    TimerFunction function;
    bool one_shot = false;
  };

  Platform::UINT_PTR AddTimer(Platform::UINT milliseconds, TimerFunction function, bool one_shot);

  std::map<Platform::UINT_PTR, Timer> timers_;
  Platform::UINT_PTR next_timer_id_ = 1;
  std::unique_ptr<PriorityPool> pool_;
  // Posted functions wait here under the id their message carries, not in the window's queue,
  // so those that never run are destroyed with the dispatcher instead of leaking.
  std::mutex posted_mutex_;
  std::map<Platform::LPARAM, Function> posted_;
  Platform::LPARAM next_posted_id_ = 1;
  Platform::HWND window_ = nullptr;
};

}  // namespace Quillbeacon
