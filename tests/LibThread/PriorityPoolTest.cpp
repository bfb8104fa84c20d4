#include "LibThread/PriorityPool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "LibThread/Event.h"

namespace Quillbeacon {
namespace {

using ::testing::ElementsAre;

TEST(PriorityPoolTest, HigherPrioritiesFirstAndEqualOnesInOrder) {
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
  EXPECT_THAT(order, ElementsAre(3, 5, 1, 2, 4));
}

TEST(PriorityPoolTest, OneWorkerRunsOneTaskAtATime) {
  PriorityPool pool(1);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 50; ++i) {
    pool.Schedule(50, [&] {
      most = std::max(most.load(), ++running);
      --running;
    });
  }
  pool.Wait();
  EXPECT_EQ(most, 1);
}

TEST(PriorityPoolTest, DestructionFinishesTheRunningTaskAndDropsTheQueued) {
  std::atomic<bool> finished{false};
  std::atomic<bool> queued_ran{false};
  Event started;
  {
    PriorityPool pool(1);
    pool.Schedule(50, [&] {
      started.Set();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      finished = true;
    });
    pool.Schedule(50, [&] { queued_ran = true; });
    started.Sync();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
}

TEST(PriorityPoolTest, WaitReturnsAtOnceWhenIdle) {
  PriorityPool pool(5);
  pool.Wait();
}

}  // namespace
}  // namespace Quillbeacon
