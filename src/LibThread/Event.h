#pragma once
// A manual-reset event: set, it releases every waiter and stays set until reset.
// A named event is shared with other processes of the user (Platform/Kernel): creating one that
// exists opens it, and its state is kept.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Quillbeacon {

class Event {
 public:
  // The result of Event::Sync once the event is set.
  static constexpr std::uint32_t kWaitObject0 = 0;

  explicit Event(bool initially_set = false);
  // A null name makes an unnamed event. Raises WindowsError "CreateEvent".
  Event(const wchar_t* name, bool initially_set);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Named: raise WindowsError "SetEvent" / "ResetEvent".
  void Set();
  void Reset();
  // Waits without time limit until the event is set. Named: raises WindowsError
  // "WaitForSingleObject" when the wait fails.
  std::uint32_t Sync();
  // Whether the event is set now, without waiting. Named: false when the state cannot be read.
  bool IsSet();

  // Sets the event for the lifetime of the object and resets it at the end.
  class ScopedSet {
   public:
    explicit ScopedSet(Event& event) : event_(&event) { event_->Set(); }
    ~ScopedSet();
    ScopedSet(const ScopedSet&) = delete;
    ScopedSet& operator=(const ScopedSet&) = delete;

   private:
    Event* event_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_;
  // The named event's handle, null for an unnamed one.
  void* handle_ = nullptr;
};

}  // namespace Quillbeacon
