#pragma once
// The program's mutual-exclusion primitive: a re-entrant lock with scope guards.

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
