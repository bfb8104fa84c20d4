#include "Helpers/ManualClock.h"

#include <algorithm>
#include <thread>

namespace Quillbeacon::Testing {

ManualClock::ManualClock()
    : now_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)),
      steady_now_(GetClock().SteadyNow()) {}

ManualClock::~ManualClock() {
  // From here on waits go to the previous clock; those still on this one must leave it first.
  in_place_.reset();
  std::unique_lock guard(waiters_mutex_);
  while (!waiters_.empty()) {
    guard.unlock();
    WakeWaiters();
    std::this_thread::yield();
    guard.lock();
  }
}

Clock::SystemTime ManualClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::SteadyTime ManualClock::SteadyNow() {
  std::lock_guard lock(mutex_);
  return steady_now_;
}

void ManualClock::Sleep(std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ += duration;
    steady_now_ += duration;
  }
  WakeWaiters();
}

void ManualClock::Advance(std::chrono::milliseconds duration) {
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
    steady_now_ += duration;
  }
  WakeWaiters();
}

void ManualClock::WaitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                            SteadyTime due) {
  Waiter self{&condition, lock.mutex()};
  {
    // The time is read and the waiter listed in one step: a move after it finds the waiter.
    std::lock_guard guard(waiters_mutex_);
    if (SteadyNow() >= due)
      return;
    waiters_.push_back(&self);
    waits_.push_back(due);
  }
  waits_changed_.notify_all();
  condition.wait(lock);
  std::lock_guard guard(waiters_mutex_);
  std::erase(waiters_, &self);
}

// A waiter holds its own lock from the moment it is listed until it sleeps, so it is notified
// under that lock, or the wake-up could fall in between. It takes waiters_mutex_ while holding
// its lock, so its lock is only tried here, with waiters_mutex_ let go between rounds.
void ManualClock::WakeWaiters() {
  std::unique_lock guard(waiters_mutex_);
  std::vector<Waiter*> pending = waiters_;
  while (!pending.empty()) {
    std::erase_if(pending, [&](Waiter* waiter) {
      if (std::find(waiters_.begin(), waiters_.end(), waiter) == waiters_.end())
        return true;  // woken and gone already
      if (!waiter->lock->try_lock())
        return false;
      waiter->condition->notify_all();
      waiter->lock->unlock();
      return true;
    });
    if (!pending.empty()) {
      guard.unlock();
      std::this_thread::yield();
      guard.lock();
    }
  }
}

std::vector<Clock::SteadyTime> ManualClock::waits() const {
  std::lock_guard guard(waiters_mutex_);
  return waits_;
}

bool ManualClock::AwaitWaits(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock guard(waiters_mutex_);
  return waits_changed_.wait_for(guard, limit, [&] { return waits_.size() >= count; });
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace Quillbeacon::Testing
