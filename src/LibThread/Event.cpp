#include "LibThread/Event.h"

#include "LibCommon/Exceptions.h"
#include "Platform/Kernel/Kernel.h"

namespace Quillbeacon {

Event::Event(bool initially_set) : set_(initially_set) {}

Event::Event(const wchar_t* name, bool initially_set) : set_(initially_set) {
  if (name == nullptr)
    return;
  handle_ = Platform::CreateEventW(nullptr, true, initially_set, name);
  if (handle_ == nullptr)
    Raise(WindowsError::FromLastError(L"CreateEvent"));
}

Event::~Event() {
  if (handle_ != nullptr)
    Platform::CloseHandle(handle_);
}

void Event::Set() {
  if (handle_ != nullptr) {
    if (!Platform::SetEvent(handle_))
      Raise(WindowsError::FromLastError(L"SetEvent"));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void Event::Reset() {
  if (handle_ != nullptr) {
    if (!Platform::ResetEvent(handle_))
      Raise(WindowsError::FromLastError(L"ResetEvent"));
    return;
  }
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::IsSet() {
  if (handle_ != nullptr)
    return Platform::WaitForSingleObject(handle_, 0) == Platform::WAIT_OBJECT_0;
  std::lock_guard lock(mutex_);
  return set_;
}

std::uint32_t Event::Sync() {
  if (handle_ != nullptr) {
    const auto result = Platform::WaitForSingleObject(handle_, Platform::INFINITE);
    if (result == Platform::WAIT_FAILED)
      Raise(WindowsError::FromLastError(L"WaitForSingleObject"));
    return result;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return set_; });
  return kWaitObject0;
}

// A destructor must not throw; a failed reset of a named event was logged when raised.
Event::ScopedSet::~ScopedSet() {
  try {
    event_->Reset();
  } catch (...) {
  }
}

}  // namespace Quillbeacon
