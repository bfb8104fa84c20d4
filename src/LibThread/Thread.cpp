#include "LibThread/Thread.h"

#include <system_error>

#include "LibCommon/Exceptions.h"

namespace Quillbeacon {

Thread::~Thread() {
  Join();
}

void Thread::Begin(std::function<void()> function) {
  // Checked before locking too: the function itself may call Begin while its owner joins.
  if (IsRunning())
    Raise(Exception(L"Thread is already running."));
  std::lock_guard lock(mutex_);
  if (IsRunning())
    Raise(Exception(L"Thread is already running."));
  // The previous function has returned; reap its thread before starting the next.
  if (thread_.joinable())
    thread_.join();
  function_ = std::move(function);
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&Thread::ThreadProc, this);
    id_.store(thread_.get_id());
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    Raise(Exception(L"Couldn't create thread."));
  }
}

void Thread::ThreadProc() {
  id_.store(std::this_thread::get_id());
  function_();
  running_.store(false, std::memory_order_release);
}

void Thread::Join() {
  if (OnOwnThread())
    return;  // a thread cannot wait for itself
  std::lock_guard lock(mutex_);
  if (thread_.joinable())
    thread_.join();
}

}  // namespace Quillbeacon
