#include "LibThread/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Quillbeacon {
namespace {

// A waiter on the unset event stays blocked until the event is set.
void ExpectWaitersBlockUntilSet(Event& event) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    event.Sync();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  event.Set();
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(EventTest, SetReleasesEveryWaiterAndStaysSet) {
  Event event;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(event.Sync(), Event::kWaitObject0);
      ++released;
    });
  }
  event.Set();
  for (auto& waiter : waiters)
    waiter.join();
  EXPECT_EQ(released, 4);
  EXPECT_EQ(event.Sync(), Event::kWaitObject0);  // still set: returns at once
}

TEST(EventTest, ResetMakesWaitersWaitAgain) {
  Event event(true);
  event.Sync();
  event.Reset();
  ExpectWaitersBlockUntilSet(event);
}

TEST(EventTest, ScopedSetHoldsTheEventSetForItsScope) {
  Event event;
  {
    Event::ScopedSet set(event);
    event.Sync();
  }
  ExpectWaitersBlockUntilSet(event);
}

}  // namespace
}  // namespace Quillbeacon
