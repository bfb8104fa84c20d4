#include "LibThread/WeakRef.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "Helpers/BoundedWait.h"
#include "LibThread/Cancellation.h"
#include "LibThread/Event.h"

namespace Quillbeacon {
namespace {

struct Target {
  int calls = 0;
  WeakRefFactory<Target> weak_factory{this};
};

// An event that is set at the latest when it goes out of scope, so that nothing waiting on it
// outlives a failed test.
struct Gate {
  Event event;
  ~Gate() { event.Set(); }
};

TEST(WeakRefTest, CallsReachTheTargetUntilItIsInvalidated) {
  Target target;
  const WeakRef<Target> weak = target.weak_factory.GetWeakRef();
  const auto bound = BindWeak(weak, [](Target& self, int add) { self.calls += add; });
  EXPECT_TRUE(weak.Run([](Target& self) { ++self.calls; }));
  bound(2);
  EXPECT_EQ(target.calls, 3);

  target.weak_factory.Invalidate();
  EXPECT_FALSE(weak.Run([](Target& self) { ++self.calls; }));
  bound(2);
  EXPECT_EQ(target.calls, 3);
  target.weak_factory.Invalidate();  // a second time returns at once

  EXPECT_FALSE(WeakRef<Target>().Run([](Target&) { ADD_FAILURE() << "called through nothing"; }));
}

// The destructor's Invalidate ends the work in flight through the token, then waits for the call
// to return: the target is never destroyed under a call.
TEST(WeakRefTest, InvalidateCancelsTheTokenAndWaitsForACallOnAnotherThread) {
  std::optional<Target> target(std::in_place);
  const CancellationToken token = target->weak_factory.token();
  std::promise<void> entered;
  std::promise<void> left;
  std::thread call([&, weak = target->weak_factory.GetWeakRef()] {
    weak.Run([&](Target& self) {
      entered.set_value();
      // Work in flight that ends only when cancelled.
      EXPECT_TRUE(Testing::Eventually([&] { return token.IsCancelled(); }));
      ++self.calls;
    });
    left.set_value();
  });
  entered.get_future().wait();
  EXPECT_FALSE(token.IsCancelled());
  target->weak_factory.Invalidate();
  // Returned only after the call: it counted, and nothing but its leaving is still to come.
  EXPECT_EQ(target->calls, 1);
  target.reset();
  left.get_future().wait();
  Testing::Join(call);
}

TEST(WeakRefTest, ACallThatIsNotRunningIsNotWaitedFor) {
  Target target;
  Gate gate;
  std::promise<void> waiting;
  // A thread that holds a reference but makes no call.
  std::thread holder([&, weak = target.weak_factory.GetWeakRef()] {
    waiting.set_value();
    gate.event.Sync();
    EXPECT_FALSE(weak.Run([](Target& self) { ++self.calls; }));
  });
  waiting.get_future().wait();
  target.weak_factory.Invalidate();
  gate.event.Set();
  Testing::Join(holder);
  EXPECT_EQ(target.calls, 0);
}

// A component destroyed from within its own work: the call on the invalidating thread is not
// waited for, and calls made after it find the target gone.
TEST(WeakRefTest, ACallMayInvalidateItsOwnTarget) {
  auto target = std::make_unique<Target>();
  const WeakRef<Target> weak = target->weak_factory.GetWeakRef();
  Testing::Watchdog watchdog("a target destroyed from within its own call");
  EXPECT_TRUE(weak.Run([&](Target& self) {
    EXPECT_TRUE(weak.Run([](Target& nested) { ++nested.calls; }));
    EXPECT_EQ(self.calls, 1);
    target.reset();
    EXPECT_FALSE(weak.Run([](Target&) { ADD_FAILURE() << "called a destroyed target"; }));
  }));
  EXPECT_EQ(target, nullptr);
}

TEST(CancellationTest, EveryTokenOfASourceIsCancelledForGood) {
  EXPECT_FALSE(CancellationToken().IsCancelled());
  CancellationSource source;
  const CancellationToken before = source.token();
  EXPECT_FALSE(before.IsCancelled());
  source.Cancel();
  EXPECT_TRUE(source.IsCancelled());
  EXPECT_TRUE(before.IsCancelled());
  EXPECT_TRUE(source.token().IsCancelled());
  EXPECT_FALSE(CancellationSource().token().IsCancelled());
}

TEST(CancellationTest, ScopesSetTheThreadsCurrentTokenAndNest) {
  CancellationSource outer;
  CancellationSource inner;
  EXPECT_FALSE(CancellationToken::Current().IsCancelled());
  {
    ScopedCancellation outer_scope(outer.token());
    {
      ScopedCancellation inner_scope(inner.token());
      inner.Cancel();
      EXPECT_TRUE(CancellationToken::Current().IsCancelled());
    }
    EXPECT_FALSE(CancellationToken::Current().IsCancelled());
    outer.Cancel();
    EXPECT_TRUE(CancellationToken::Current().IsCancelled());
    // Another thread has its own.
    std::async(std::launch::async, [] {
      EXPECT_FALSE(CancellationToken::Current().IsCancelled());
    }).get();
  }
  EXPECT_FALSE(CancellationToken::Current().IsCancelled());
}

}  // namespace
}  // namespace Quillbeacon
