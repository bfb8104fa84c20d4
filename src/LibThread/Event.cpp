#include "LibThread/Event.h"

namespace Quillbeacon {

Event::Event(bool initially_set) : set_(initially_set) {}

void Event::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

std::uint32_t Event::Sync() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return set_; });
  return kWaitObject0;
}

Event::ScopedSet::~ScopedSet() {
  event_->Reset();
}

}  // namespace Quillbeacon
