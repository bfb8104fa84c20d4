#include "LibThread/Thread.h"

#include <system_error>

#include "LibCommon/Exceptions.h"

namespace Quillbeacon {

Thread::~Thread() {
  if (OnOwnThread()) {
    // Destroyed by its own function: nobody can wait for this thread any more, and the function
    // runs on with the state it shares.
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
      thread_.detach();
    return;
  }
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
  state_->function = std::move(function);
  state_->running.store(true, std::memory_order_release);
  try {
    thread_ = std::thread(&Thread::ThreadProc, state_);
    state_->id.store(thread_.get_id());
  } catch (const std::system_error&) {
    state_->running.store(false, std::memory_order_release);
    Raise(Exception(L"Couldn't create thread."));
  }
}

void Thread::ThreadProc(std::shared_ptr<State> state) {
  state->id.store(std::this_thread::get_id());
  state->function();
  state->running.store(false, std::memory_order_release);
}

void Thread::Join() {
  if (OnOwnThread())
    return;  // a thread cannot wait for itself
  std::lock_guard lock(mutex_);
  if (thread_.joinable())
    thread_.join();
}

}  // namespace Quillbeacon
