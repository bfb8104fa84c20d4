#pragma once
// A re-entrant lock with scope guards, for the one kind of lock that needs it.
//
// Locks in this program are std::mutex held through std::lock_guard, std::unique_lock (to wait
// on a condition variable, or to let go early) or std::scoped_lock (several at once). A plain
// mutex makes a re-entry a deadlock that shows at once instead of a silent second entry into a
// half-done update, and it works with std::condition_variable. CriticalSection is only for a
// lock a thread must truly enter again while it holds it; its owner says where and why next to
// the member. Today that is the database's lock (LibDatabase/Server.h).

#include <mutex>

namespace Quillbeacon {

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Enters the section for the scope.
class ScopedLock {
 public:
  explicit ScopedLock(CriticalSection& section) : section_(section) { section_.Enter(); }
  ~ScopedLock() { section_.Leave(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSection& section_;
};

// Leaves a section the thread holds for the scope (one level of re-entry), and enters it again.
class ScopedUnlock {
 public:
  explicit ScopedUnlock(CriticalSection& section) : section_(section) { section_.Leave(); }
  ~ScopedUnlock() { section_.Enter(); }
  ScopedUnlock(const ScopedUnlock&) = delete;
  ScopedUnlock& operator=(const ScopedUnlock&) = delete;

 private:
  CriticalSection& section_;
};

}  // namespace Quillbeacon
