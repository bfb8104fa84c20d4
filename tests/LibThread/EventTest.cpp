/*
 * Checks Event. Sync blocks every waiter until Set, and a set event stays set and releases later
 * Syncs at once. Reset makes it block again, and ScopedSet holds it set only for its scope. Each
 * waiter publishes its thread id before calling Sync, so the test can check that the thread is
 * asleep and not just slow. ExpectWaitersBlockUntilSet is shared by the tests that end with an
 * unset event.
 */
#include "LibThread/Event.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"

namespace Quillbeacon {
namespace {

using Testing::Blocked;
using Testing::Join;
using Testing::ReadyWithin;
using Testing::StillPending;

// A waiter on the unset event stays blocked until the event is set.
void ExpectWaitersBlockUntilSet(Event& event) {
  std::promise<pid_t> waiting;
  std::promise<void> released;
  std::thread waiter([&] {
    // The id is sent before Sync, so ReadyWithin on it shows that the thread has started, and
    // Blocked can then examine that very thread.
    waiting.set_value(Testing::ThisThreadId());
    event.Sync();
    released.set_value();
  });
  std::future<pid_t> waiter_id = waiting.get_future();
  std::future<void> release = released.get_future();
  EXPECT_TRUE(ReadyWithin(waiter_id));
  EXPECT_TRUE(StillPending(release));
  EXPECT_TRUE(Blocked(waiter_id.get()));  // asleep in Sync, not merely late
  event.Set();
  EXPECT_TRUE(ReadyWithin(release));
  Join(waiter, "the waiter to end once the event was set");
}

TEST(EventTest, SetReleasesEveryWaiterAndStaysSet) {
  Testing::Watchdog watchdog("the waiters and the set event");
  Event event;
  std::vector<std::promise<pid_t>> waiting(4);
  std::vector<std::promise<std::uint32_t>> released(4);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    // i is captured by value so each thread uses its own pair of promises.
    waiters.emplace_back([&, i] {
      waiting[i].set_value(Testing::ThisThreadId());
      released[i].set_value(event.Sync());
    });
  }
  // Every waiter is asleep in Sync before the set.
  for (auto& promise : waiting) {
    std::future<pid_t> waiter_id = promise.get_future();
    ASSERT_TRUE(ReadyWithin(waiter_id));
    EXPECT_TRUE(Blocked(waiter_id.get()));
  }
  event.Set();
  for (auto& promise : released) {
    std::future<std::uint32_t> result = promise.get_future();
    ASSERT_TRUE(ReadyWithin(result));
    // Every released waiter gets kWaitObject0 back from Sync.
    EXPECT_EQ(result.get(), Event::kWaitObject0);
  }
  for (auto& waiter : waiters)
    Join(waiter);
  EXPECT_EQ(event.Sync(), Event::kWaitObject0);  // still set: returns at once
}

TEST(EventTest, ResetMakesWaitersWaitAgain) {
  Testing::Watchdog watchdog("the event");
  Event event(true);
  // Returns at once because the event was made set; Reset then clears it.
  event.Sync();
  event.Reset();
  ExpectWaitersBlockUntilSet(event);
}

TEST(EventTest, ScopedSetHoldsTheEventSetForItsScope) {
  Testing::Watchdog watchdog("the event");
  Event event;
  {
    Event::ScopedSet set(event);
    // This would block for ever unless ScopedSet had set the event; after the scope, the helper
    // finds it unset.
    event.Sync();
  }
  ExpectWaitersBlockUntilSet(event);
}

}  // namespace
}  // namespace Quillbeacon
