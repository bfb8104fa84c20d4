#include "LibThread/Thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "LibCommon/Exceptions.h"
#include "LibThread/Event.h"

namespace Quillbeacon {
namespace {

TEST(ThreadTest, JoinWithoutAThreadReturnsAtOnce) {
  Testing::Watchdog watchdog("Join without a thread");
  Thread thread;
  EXPECT_FALSE(thread.IsRunning());
  thread.Join();
  thread.Join();
}

TEST(ThreadTest, IsRunningTurnsFalseOnceTheFunctionReturns) {
  Testing::Watchdog watchdog("the function to return");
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
  // Without any call from the owner.
  EXPECT_TRUE(Testing::Eventually([&] { return !thread.IsRunning(); }));
  thread.Join();
  thread.Join();  // the thread has ended: at once
}

TEST(ThreadTest, BeginWhileRunningIsRefused) {
  Testing::Watchdog watchdog("the first function to return");
  Testing::LogCapture log;
  Event release;
  Thread thread;
  thread.Begin([&] { release.Sync(); });
  bool refused = false;
  try {
    thread.Begin([] {});
  } catch (const Exception& error) {
    refused = true;
    EXPECT_STREQ(error.what(), "Thread is already running.");
  }
  // Released on every path, or the destructor would wait for ever.
  release.Set();
  thread.Join();
  EXPECT_TRUE(refused) << "did not throw";
  EXPECT_TRUE(log.Contains("Exception raised - Exception - 'Thread is already running.' (0)"));
}

TEST(ThreadTest, CanBeginAgainAfterTheFunctionReturned) {
  Testing::Watchdog watchdog("the functions to return");
  Thread thread;
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    thread.Begin([&] { ++runs; });
    thread.Join();
  }
  EXPECT_EQ(runs, 3);
}

TEST(ThreadTest, DestructionWaitsForTheFunction) {
  Testing::Watchdog watchdog("the thread's destruction");
  // The function uses state that dies with the owner; destroying the owner first must wait.
  auto state = std::make_unique<std::atomic<int>>(0);
  const pid_t owner = Testing::ThisThreadId();
  std::promise<void> started;
  std::promise<void> destroying;
  {
    Thread thread;
    thread.Begin([&] {
      started.set_value();
      // Returns only once the owner waits in the destructor.
      EXPECT_TRUE(Testing::ReadyWithin(destroying.get_future()));
      EXPECT_TRUE(Testing::Blocked(owner));
      state->store(1);
    });
    ASSERT_TRUE(Testing::ReadyWithin(started.get_future()));
    destroying.set_value();
  }
  EXPECT_EQ(state->load(), 1);
}

TEST(ThreadTest, JoinRacingTheEndOfTheFunctionIsSafe) {
  Testing::Watchdog watchdog("the racing joins");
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
  ASSERT_TRUE(Testing::ReadyWithin(seen_value));
  EXPECT_EQ(seen_value.get(), 7);
  // Once it has returned the function object is let go.
  EXPECT_TRUE(Testing::ReadyWithin(released));
}

TEST(ThreadTest, TheFunctionMayJoinItsOwnThread) {
  Testing::Watchdog watchdog("the function's own join");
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
