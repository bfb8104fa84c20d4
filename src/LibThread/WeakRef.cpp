#include "LibThread/WeakRef.h"

#include <algorithm>

namespace Quillbeacon::detail {

bool Flag::Enter() {
  std::lock_guard lock(mutex_);
  if (!valid_)
    return false;
  running_.push_back(std::this_thread::get_id());
  return true;
}

void Flag::Leave() {
  std::lock_guard lock(mutex_);
  running_.erase(std::find(running_.begin(), running_.end(), std::this_thread::get_id()));
  left_.notify_all();
}

void Flag::Invalidate() {
  cancellation_.Cancel();
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  valid_ = false;
  left_.wait(lock, [&] {
    return std::all_of(running_.begin(), running_.end(),
                       [&](std::thread::id thread) { return thread == self; });
  });
}

}  // namespace Quillbeacon::detail
