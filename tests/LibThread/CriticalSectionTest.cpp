/*
 * Checks two things about CriticalSection. The thread that holds a section can enter it again.
 * ScopedUnlock hands the section to other threads for its scope and takes it back when the scope
 * ends. Threads report through atomics, promises and futures, and ReadyWithin and StillPending
 * give timed answers about whether a thread has got somewhere.
 */
#include "LibThread/CriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Helpers/BoundedWait.h"

namespace Quillbeacon {
namespace {

using Testing::Join;
using Testing::ReadyWithin;
using Testing::StillPending;

TEST(CriticalSectionTest, IsReentrantForItsOwner) {
  Testing::Watchdog watchdog("the owner to enter its own section again");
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
      // Joined while the section is still unlocked: once past the ScopedUnlock the owner holds the
      // section again, and the other thread would wait for ever.
      Join(other, "another thread to get into the unlocked section");
    }
    EXPECT_EQ(value, 1);
    // Locked again: another thread must wait until this scope ends.
    std::atomic<bool> letting_go{false};
    std::promise<void> trying;
    std::promise<bool> entered;
    std::thread waiter([&] {
      // Signalled before the lock is tried, so the main thread knows the waiter has reached the
      // lock and has not merely started.
      trying.set_value();
      ScopedLock theirs(section);
      entered.set_value(letting_go.load());
    });
    std::future<bool> entry = entered.get_future();
    EXPECT_TRUE(ReadyWithin(trying.get_future()));
    EXPECT_TRUE(StillPending(entry));
    // Set before the section is let go, so the waiter reads true only if it entered after the
    // release.
    letting_go = true;
    {
      ScopedUnlock unlock(section);
      // Joined inside the unlock, for the same reason as the first join.
      Join(waiter, "the waiter to get in once the section was unlocked");
    }
    ASSERT_TRUE(ReadyWithin(entry));
    EXPECT_TRUE(entry.get()) << "got in before the owner let go";
  }
  // Both scopes have ended: the section is free.
  std::thread last([&] { ScopedLock theirs(section); });
  Join(last, "the section to be free after both scopes");
}

}  // namespace
}  // namespace Quillbeacon
