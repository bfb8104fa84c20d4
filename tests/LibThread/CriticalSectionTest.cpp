#include "LibThread/CriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Quillbeacon {
namespace {

TEST(CriticalSectionTest, IsReentrantForItsOwner) {
  CriticalSection section;
  ScopedLock outer(section);
  ScopedLock inner(section);  // would deadlock if it were not re-entrant
  SUCCEED();
}

TEST(CriticalSectionTest, ScopedUnlockLetsOthersInAndRelocks) {
  CriticalSection section;
  std::atomic<int> value{0};
  {
    ScopedLock lock(section);
    std::thread other;
    {
      ScopedUnlock unlock(section);
      other = std::thread([&] {
        ScopedLock theirs(section);
        value = 1;
      });
      other.join();  // got in while the section was unlocked
    }
    EXPECT_EQ(value, 1);
    // Locked again: another thread must wait until this scope ends.
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
      ScopedLock theirs(section);
      entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered);
    {
      ScopedUnlock unlock(section);
      waiter.join();
    }
    EXPECT_TRUE(entered);
  }
  // Both scopes have ended: the section is free (a test time-out would show otherwise).
  std::thread([&] { ScopedLock theirs(section); }).join();
}

}  // namespace
}  // namespace Quillbeacon
