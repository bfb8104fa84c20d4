#include "Quillbeacon/Dispatch/Dispatch.h"

#include "LibCommon/DebugLog.h"
#include "LibCommon/Exceptions.h"

namespace Quillbeacon {

using namespace Platform;

Dispatch::Dispatch() : pool_(std::make_unique<PriorityPool>(1)) {
  RegisterClassW(kClassName, CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS);  // once per process
  window_ = CreateWindowExW(0, kClassName, L"", WS_POPUP, nullptr,
                            [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
                              return ProcessWindowMessage(window, message, wParam, lParam);
                            });
  if (window_ == nullptr)
    Raise(WindowsError::FromLastError(L"Couldn't create Dispatch window."));
}

Dispatch::~Dispatch() {
  pool_->Wait();
  DestroyWindow(window_);
  pool_.reset();
  timers_.clear();
  handlers_.clear();
  std::lock_guard lock(posted_mutex_);
  posted_.clear();
}

void Dispatch::Post(Function function) {
  // The message names its own function, so functions run in the order of their messages, and
  // so after everything their thread posted before and before everything it posts later.
  LPARAM id = 0;
  {
    std::lock_guard lock(posted_mutex_);
    id = next_posted_id_++;
    posted_.emplace(id, std::move(function));
  }
  PostMessageW(window_, kRunPosted, 0, id);
}

UINT_PTR Dispatch::SetTimer(UINT milliseconds, TimerFunction function) {
  return AddTimer(milliseconds, std::move(function), false);
}

UINT_PTR Dispatch::AddTimer(UINT milliseconds, TimerFunction function, bool one_shot) {
  const UINT_PTR id = next_timer_id_++;
  timers_[id] = Timer{std::move(function), one_shot};
  Platform::SetTimer(window_, id, milliseconds);
  return id;
}

void Dispatch::KillTimer(UINT_PTR id) {
  if (timers_.erase(id) == 0)
    return;
  Platform::KillTimer(window_, id);
}

void Dispatch::ResetTimer(UINT_PTR id, UINT milliseconds) {
  Platform::KillTimer(window_, id);
  Platform::SetTimer(window_, id, milliseconds);
}

UINT_PTR Dispatch::SetOneShotTimer(UINT milliseconds, TimerFunction function) {
  return AddTimer(milliseconds, std::move(function), true);
}

void Dispatch::Register(UINT message, Handler handler) {
  handlers_[message] = std::move(handler);
}

void Dispatch::Register(const std::wstring& message_name, Handler handler) {
  const UINT message = RegisterWindowMessageW(message_name.c_str());
  if (message == 0)
    Raise(WindowsError::FromLastError(L"Couldn't register window message"));
  handlers_[message] = std::move(handler);
}

void Dispatch::Unregister(UINT message) {
  handlers_.erase(message);
}

void Dispatch::Schedule(int priority, Function task) {
  pool_->Schedule(priority, std::move(task));
}

LRESULT Dispatch::ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunPosted) {
    RunPosted(lParam);
    return 0;
  }
  if (message == WM_TIMER) {
    OnTimer(wParam);
    return 0;
  }
  auto handler = handlers_.find(message);
  if (handler == handlers_.end())
    return DefWindowProcW(window, message, wParam, lParam);
  // A copy: the handler may register another for its own message while it runs.
  const Handler running = handler->second;
  return running(message, wParam, lParam);
}

void Dispatch::RunPosted(LPARAM id) {
  Function function;
  {
    std::lock_guard lock(posted_mutex_);
    auto posted = posted_.find(id);
    if (posted == posted_.end())
      return;
    function = std::move(posted->second);
    posted_.erase(posted);
  }
  function();  // an empty function throws the standard library's bad_function_call
}

void Dispatch::OnTimer(UINT_PTR id) {
  auto timer = timers_.find(id);
  if (timer == timers_.end()) {
    QB_LOG(2) << L"Spurious timer detected.";
    return;
  }
  // A copy: the function may kill its own timer.
  const Timer running = timer->second;
  running.function(id);
  // Not when the function throws: the exception leaves the message loop.
  if (running.one_shot)
    KillTimer(id);
}

}  // namespace Quillbeacon
