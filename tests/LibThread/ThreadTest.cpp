#include "LibThread/Thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "LibCommon/Exceptions.h"
#include "LibThread/Event.h"
#include "support/LogCapture.h"

namespace Quillbeacon {
namespace {

TEST(ThreadTest, JoinWithoutAThreadReturnsAtOnce) {
  Thread thread;
  EXPECT_FALSE(thread.IsRunning());
  thread.Join();
  thread.Join();
}

TEST(ThreadTest, IsRunningTurnsFalseOnceTheFunctionReturns) {
  Thread thread;
  Event go;
  Event finished;
  thread.Begin([&] {
    go.Sync();
    finished.Set();
  });
  EXPECT_TRUE(thread.IsRunning());
  go.Set();
  finished.Sync();
  while (thread.IsRunning())
    std::this_thread::yield();  // without any call from the owner
  thread.Join();
  thread.Join();  // the thread has ended: at once
}

TEST(ThreadTest, BeginWhileRunningIsRefused) {
  Testing::LogCapture log;
  Thread thread;
  Event release;
  thread.Begin([&] { release.Sync(); });
  try {
    thread.Begin([] {});
    FAIL() << "did not throw";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Thread is already running.");
  }
  release.Set();
  thread.Join();
  EXPECT_TRUE(log.Contains("Exception raised - Exception - 'Thread is already running.' (0)"));
}

TEST(ThreadTest, CanBeginAgainAfterTheFunctionReturned) {
  Thread thread;
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    thread.Begin([&] { ++runs; });
    thread.Join();
  }
  EXPECT_EQ(runs, 3);
}

TEST(ThreadTest, DestructionWaitsForTheFunction) {
  // The function uses state that dies with the owner; destroying the owner first must wait.
  auto state = std::make_unique<std::atomic<int>>(0);
  Event started;
  {
    Thread thread;
    thread.Begin([&] {
      started.Set();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      state->store(1);
    });
    started.Sync();
  }
  EXPECT_EQ(state->load(), 1);
}

TEST(ThreadTest, JoinRacingTheEndOfTheFunctionIsSafe) {
  for (int i = 0; i < 500; ++i) {
    Thread thread;
    thread.Begin([] {});
    std::thread other([&] { thread.Join(); });
    thread.Join();
    other.join();
    EXPECT_FALSE(thread.IsRunning());
  }
}

// Keeps a promise while the function object holds it; fulfils it when the function is gone.
struct ReleaseSignal {
  std::promise<void> released;
  ~ReleaseSignal() { released.set_value(); }
};

TEST(ThreadTest, TheFunctionMayDestroyItsOwnThread) {
  // An object whose function ends the object itself, as a job that deletes itself does.
  auto thread = std::make_unique<Thread>();
  auto release = std::make_shared<ReleaseSignal>();
  std::future<void> released = release->released.get_future();
  std::promise<int> seen;
  std::future<int> seen_value = seen.get_future();
  const auto value = std::make_shared<int>(7);
  thread->Begin([&thread, &seen, value, release = std::move(release)] {
    thread.reset();
    seen.set_value(*value);  // the function and what it holds outlive its object
  });
  ASSERT_EQ(seen_value.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(seen_value.get(), 7);
  // Once it has returned the function object is let go.
  EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ThreadTest, TheFunctionMayJoinItsOwnThread) {
  Thread thread;
  Event done;
  thread.Begin([&] {
    thread.Join();  // cannot wait for itself: returns at once
    done.Set();
  });
  done.Sync();
  thread.Join();
}

}  // namespace
}  // namespace Quillbeacon
