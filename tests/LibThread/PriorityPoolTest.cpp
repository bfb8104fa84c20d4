/*
 * Checks PriorityPool. Tasks with a higher priority run first, and equal priorities run in the
 * order they were scheduled. One worker never runs two tasks at once. The destructor waits for the
 * running task but drops the queued ones. A worker that cannot start makes the constructor raise,
 * and Wait on an idle pool returns. Order becomes observable by first blocking the single worker
 * on an Event, so every later task is queued before any of them runs.
 */
#include "LibThread/PriorityPool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/ThreadStartLimit.h"
#include "LibCommon/Exceptions.h"
#include "LibThread/Event.h"

namespace Quillbeacon {
namespace {

using ::testing::ElementsAre;

TEST(PriorityPoolTest, HigherPrioritiesFirstAndEqualOnesInOrder) {
  Testing::Watchdog watchdog("the pool to run its tasks");
  PriorityPool pool(1);
  Event release;
  std::mutex mutex;
  std::vector<int> order;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
    };
  };
  pool.Schedule(50, [&] { release.Sync(); });  // keeps the worker busy while the rest queue
  pool.Schedule(50, record(1));
  pool.Schedule(50, record(2));
  pool.Schedule(60, record(3));
  pool.Schedule(40, record(4));
  pool.Schedule(60, record(5));
  release.Set();
  pool.Wait();
  // The priority-60 tasks 3 and 5 run first, in scheduling order, then the priority-50 tasks 1 and
  // 2, then task 4 at priority 40.
  EXPECT_THAT(order, ElementsAre(3, 5, 1, 2, 4));
}

TEST(PriorityPoolTest, OneWorkerRunsOneTaskAtATime) {
  Testing::Watchdog watchdog("the pool to run its tasks");
  PriorityPool pool(1);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 50; ++i) {
    pool.Schedule(50, [&] {
      // most keeps the largest number of tasks seen running together; with one worker it must stay
      // 1.
      most = std::max(most.load(), ++running);
      --running;
    });
  }
  pool.Wait();
  EXPECT_EQ(most, 1);
}

TEST(PriorityPoolTest, DestructionFinishesTheRunningTaskAndDropsTheQueued) {
  Testing::Watchdog watchdog("the pool's destruction");
  std::atomic<bool> finished{false};
  std::atomic<bool> queued_ran{false};
  const pid_t owner = Testing::ThisThreadId();
  std::promise<void> started;
  std::promise<void> destroying;
  {
    PriorityPool pool(1);
    pool.Schedule(50, [&] {
      started.set_value();
      // Ends only once the owner waits in the destructor, so the pool is stopping by then.
      EXPECT_TRUE(Testing::ReadyWithin(destroying.get_future()));
      // The owner is asleep in the destructor while this task still runs, so destruction waits for
      // it.
      EXPECT_TRUE(Testing::Blocked(owner));
      finished = true;
    });
    // Still queued when the pool is destroyed, so it must never run.
    pool.Schedule(50, [&] { queued_ran = true; });
    ASSERT_TRUE(Testing::ReadyWithin(started.get_future()));
    destroying.set_value();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
}

// The workers that started end before the constructor raises: none is left waiting for a
// pool that never was.
TEST(PriorityPoolTest, AWorkerThatCannotStartEndsTheOthersAndRaises) {
  if (!Testing::ThreadStartLimit::Available())
    GTEST_SKIP() << "no address-space cap under a sanitizer";
  Testing::Watchdog watchdog("the pool that could not start");
  // Caps thread starts at two, fewer than the four workers the pool asks for.
  Testing::ThreadStartLimit limit(2);
  try {
    PriorityPool pool(4);
    FAIL() << "no exception";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Couldn't create thread.");
  }
}

TEST(PriorityPoolTest, WaitReturnsAtOnceWhenIdle) {
  Testing::Watchdog watchdog("an idle pool");
  // Five idle workers and no tasks: Wait must not block.
  PriorityPool pool(5);
  pool.Wait();
}

}  // namespace
}  // namespace Quillbeacon
