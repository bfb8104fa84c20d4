/*
 * Checks StopSignal, which waits on one descriptor through WaitFor and answers kReady, kTimedOut
 * or kStopped. Set, called from another thread, ends every wait in progress and every later one. A
 * StopSignal tests false when it could not get a descriptor of its own, and it must still report
 * Set by the end of a timed wait.
 */
#include "Platform/Posix/StopSignal.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon::Platform {
namespace {

using Wait = StopSignal::Wait;

TEST(StopSignalTest, AnswersWhatTheDescriptorIsReadyFor) {
  const StopSignal stop;
  ASSERT_TRUE(stop);
  FileDescriptor read_end, write_end;
  ASSERT_TRUE(MakePipe(read_end, write_end));
  short revents = 0;
  // A timeout of 0 checks once and returns at once, here with nothing to read. The calls below
  // pass -1 and find the descriptor ready.
  EXPECT_EQ(stop.WaitFor(read_end.get(), POLLIN, 0, &revents), Wait::kTimedOut);

  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  EXPECT_EQ(stop.WaitFor(read_end.get(), POLLIN, -1, &revents), Wait::kReady);
  EXPECT_EQ(revents & POLLIN, POLLIN);

  // A peer that goes is a readiness too, so that the waiter reads the end.
  char byte;
  ASSERT_EQ(::read(read_end.get(), &byte, 1), 1);
  EXPECT_EQ(write_end.Close(), 0);
  // With the writer closed and nothing left to read, the hang-up alone makes the wait answer
  // kReady, with POLLHUP in revents.
  EXPECT_EQ(stop.WaitFor(read_end.get(), POLLIN, -1, &revents), Wait::kReady);
  EXPECT_NE(revents & POLLHUP, 0);
  // Closing what is no longer held answers success.
  EXPECT_EQ(write_end.Close(), 0);
}

TEST(StopSignalTest, SetWakesEveryWaiterAndEndsLaterWaitsAtOnce) {
  StopSignal stop;
  FileDescriptor read_end, write_end;
  ASSERT_TRUE(MakePipe(read_end, write_end));
  // Each entry starts at kReady, so any kStopped seen after the joins was written by its waiter.
  // Each thread holds a reference to its own entry.
  std::vector<Wait> seen(3, Wait::kReady);
  std::vector<std::thread> waiters;
  for (Wait& wait : seen)
    waiters.emplace_back([&stop, &read_end, &wait] { wait = stop.WaitFor(read_end.get()); });
  EXPECT_FALSE(stop.IsSet());
  stop.Set();
  for (std::thread& waiter : waiters)
    waiter.join();
  for (const Wait wait : seen)
    EXPECT_EQ(wait, Wait::kStopped);
  EXPECT_TRUE(stop.IsSet());

  // Even with the descriptor ready, a set signal wins.
  ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  EXPECT_EQ(stop.WaitFor(read_end.get()), Wait::kStopped);
}

TEST(StopSignalTest, WithoutADescriptorItIsSeenAtTheTimeLimit) {
  // The open-file limit is saved so it can be put back. The pipe is made before the limit is
  // lowered, because no descriptor can be opened while the limit is 0.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  FileDescriptor read_end, write_end;
  ASSERT_TRUE(MakePipe(read_end, write_end));
  // No descriptor left for the signal's own.
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  StopSignal stop;
  // The limit is restored before any check, so a failing assertion cannot leave the process unable
  // to open files.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(stop);

  EXPECT_EQ(stop.WaitFor(read_end.get(), POLLIN, 0), Wait::kTimedOut);
  stop.Set();
  EXPECT_EQ(stop.WaitFor(read_end.get(), POLLIN, 0), Wait::kStopped);
}

}  // namespace
}  // namespace Quillbeacon::Platform
