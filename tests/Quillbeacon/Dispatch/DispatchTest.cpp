/*
 * Tests Dispatch, which owns a hidden popup window and sends work through it: functions posted
 * from any thread, tasks scheduled with a priority onto a worker, timers, and handlers registered
 * per message. Tests drive the window either with RunLoop, which runs until a posted quit, or with
 * Pump, which handles only what is already queued, and a manual clock makes timers fire. The
 * ordering tests post their quit through Dispatch itself, so the quit lands behind every earlier
 * post. The lifetime tests check three things: destruction waits for queued tasks, unrun posted
 * functions are destroyed, and weak-reference work does nothing once its component is gone.
 */
#include "Quillbeacon/Dispatch/Dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"
#include "LibThread/Event.h"
#include "LibThread/UiThread.h"

namespace Quillbeacon {
namespace {

using namespace std::chrono_literals;
using namespace Platform;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Runs the UI thread's loop until a posted quit.
void RunLoop() {
  MSG message;
  // The loop ends only when GetMessageW returns false, which is what the quit posted by each test
  // produces.
  while (GetMessageW(&message))
    DispatchMessageW(&message);
}

// Handles what is queued now, without waiting.
void Pump() {
  MSG message;
  while (PeekMessageW(&message)) {
    // A quit is left undispatched, and Pump returns instead of handling anything queued behind it.
    if (message.message == WM_QUIT)
      break;
    DispatchMessageW(&message);
  }
}

TEST(DispatchTest, TheWindowHasTheCompanionClass) {
  Dispatch dispatch;
  EXPECT_EQ(GetClassName(dispatch.window()), L"quillbeacon_service");
  EXPECT_EQ(FindWindowW(L"quillbeacon_service", nullptr), dispatch.window());
  // The window must be a plain popup found under the companion class name, not just a window owned
  // by this object.
  EXPECT_EQ(GetWindowStyle(dispatch.window()), WS_POPUP);
}

TEST(DispatchTest, PostedFunctionsRunOnTheUiThreadInOrder) {
  Dispatch dispatch;
  std::vector<int> order;
  std::atomic<bool> all_on_ui{true};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      dispatch.Post([&, i] {
        all_on_ui = all_on_ui && IsUiThread();
        order.push_back(i);
      });
    }
    // Posted last from the same thread, the quit runs only after all fifty functions have run.
    dispatch.Post([] { PostQuitMessage(0); });
  });
  RunLoop();
  worker.join();
  // The vector is touched only on the UI thread and is read only after the loop ends, so it needs
  // no lock.
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(order[i], i);
  EXPECT_TRUE(all_on_ui);
}

// Each thread posts a function and then a message of its own: the function runs first, whatever
// the other threads post at the same time.
TEST(DispatchTest, APostedFunctionRunsBeforeWhatItsThreadPostsNext) {
  Dispatch dispatch;
  constexpr UINT kMark = WM_USER + 20;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // Touched on the UI thread only: the round for a function, -(round + 1) for a message.
  std::vector<std::vector<int>> seen(kThreads);
  // A message records -(round + 1), so round 0's message is -1 and can never be confused with
  // round 0's function.
  dispatch.Register(kMark, [&](UINT, WPARAM thread, LPARAM round) -> LRESULT {
    seen[thread].push_back(-static_cast<int>(round) - 1);
    return 0;
  });
  // The latch releases all four posters at once so that their posts interleave as much as
  // possible.
  std::latch start(kThreads);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        dispatch.Post([&seen, t, round] { seen[t].push_back(round); });
        PostMessageW(dispatch.window(), kMark, static_cast<WPARAM>(t), round);
      }
    });
  }
  // Joining every poster before posting the quit makes the quit the last thing queued.
  std::thread closer([&] {
    for (std::thread& poster : posters)
      poster.join();
    dispatch.Post([] { PostQuitMessage(0); });
  });
  RunLoop();
  closer.join();
  for (int t = 0; t < kThreads; ++t) {
    // For each thread the expected list is 0, -1, 1, -2, 2, -3, and so on; round 3, for example,
    // adds 3 and then -4.
    std::vector<int> expected;
    for (int round = 0; round < kRounds; ++round) {
      expected.push_back(round);
      expected.push_back(-round - 1);
    }
    // Both iterators reach their end only when the lists match in length and in every element;
    // otherwise the gap gives the first bad step.
    const auto [got, wanted] =
        std::mismatch(seen[t].begin(), seen[t].end(), expected.begin(), expected.end());
    EXPECT_TRUE(got == seen[t].end() && wanted == expected.end())
        << "thread " << t << " went out of order at step " << (got - seen[t].begin());
  }
}

TEST(DispatchTest, ScheduledTasksRunByPriority) {
  Dispatch dispatch;
  Event release;
  std::vector<int> order;
  std::mutex mutex;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
    };
  };
  // This task blocks the worker on release, so the next three tasks are all queued before any of
  // them is chosen.
  dispatch.Schedule(50, [&] { release.Sync(); });
  dispatch.Schedule(50, record(1));
  dispatch.Schedule(50, record(2));
  // The higher number goes first, and equal priorities keep their order, so the expected order is
  // 3, then 1, then 2.
  dispatch.Schedule(60, record(3));
  release.Set();
  std::thread([&] {
    // The worker is not the UI thread, and it runs tasks one at a time.
    dispatch.Schedule(50, [&] { dispatch.Post([] { PostQuitMessage(0); }); });
  }).join();
  RunLoop();
  EXPECT_THAT(order, ElementsAre(3, 1, 2));
}

TEST(DispatchTest, TimersCallTheirFunctionsUntilKilled) {
  Testing::ManualClock clock;
  Dispatch dispatch;
  std::vector<UINT_PTR> fired;
  // Traced over four 100 ms steps: the repeating timer fires at 100, 200, 300 and 400, and the
  // one-shot timer becomes due at 200 and fires just after the repeating one.
  const UINT_PTR repeating = dispatch.SetTimer(100, [&](UINT_PTR id) { fired.push_back(id); });
  const UINT_PTR once = dispatch.SetOneShotTimer(150, [&](UINT_PTR id) { fired.push_back(id); });
  // Ids start at 1 and follow the order in which timers are set.
  EXPECT_EQ(repeating, 1u);
  EXPECT_EQ(once, 2u);
  for (int step = 0; step < 4; ++step) {
    clock.Advance(100ms);
    Pump();
  }
  EXPECT_THAT(fired, ElementsAre(repeating, repeating, once, repeating, repeating));
  dispatch.KillTimer(repeating);
  dispatch.KillTimer(repeating);  // nothing happens
  // After the kill, 500 ms brings no call: the repeating timer is gone, and the one-shot timer
  // already fired once.
  clock.Advance(500ms);
  Pump();
  EXPECT_EQ(fired.size(), 5u);
  EXPECT_EQ(dispatch.SetTimer(100, [](UINT_PTR) {}), 3u);  // ids are not reused
}

// Work given with a component's weak reference gets the component while it lives, and does
// nothing once it is gone, whether it was posted, scheduled or armed.
TEST(DispatchTest, WorkOfAComponentThatIsGoneDoesNothing) {
  // The lock is needed because scheduled work calls Add on the worker while posted work and timers
  // call it on the UI thread.
  struct Record {
    std::mutex mutex;
    std::vector<std::string> calls;
    void Add(const std::string& call) {
      std::lock_guard guard(mutex);
      calls.push_back(call);
    }
    std::vector<std::string> Calls() {
      std::lock_guard guard(mutex);
      return calls;
    }
  } record;
  struct Component {
    Record& record;
    WeakRefFactory<Component> weak_factory{this};
  };
  Testing::ManualClock clock;
  Testing::LogCapture log;
  Dispatch dispatch;
  auto component = std::make_unique<Component>(record);
  const WeakRef<Component> weak = component->weak_factory.GetWeakRef();
  // Each round hands the same weak reference to all three paths: posting, scheduling and a 100 ms
  // one-shot timer.
  const auto give = [&](const std::string& round) {
    dispatch.Post(weak, [round](Component& self) { self.record.Add("posted " + round); });
    dispatch.Schedule(50, weak,
                      [round](Component& self) { self.record.Add("scheduled " + round); });
    dispatch.SetOneShotTimer(
        100, weak, [round](Component& self, UINT_PTR) { self.record.Add("timer " + round); });
  };
  give("1");
  clock.Advance(100ms);
  // Pumping has to repeat until the scheduled call, made on the worker, also arrives.
  ASSERT_TRUE(Testing::PumpUntil([&] { return record.Calls().size() == 3; }));
  EXPECT_THAT(record.Calls(), UnorderedElementsAre("posted 1", "scheduled 1", "timer 1"));

  // The worker is held, so the scheduled task's turn comes after the component has gone.
  Event hold;
  std::promise<void> holding;
  // Priority 100 plus the promise guarantees this task holds the worker before round 2 is queued,
  // so round 2's task at 50 waits behind it.
  dispatch.Schedule(100, [&] {
    holding.set_value();
    hold.Sync();
  });
  holding.get_future().wait();
  give("2");
  // The component is destroyed before the worker is released and before the timer fires or the
  // posted function is pumped.
  component.reset();
  hold.Set();
  std::promise<void> drained;
  // Priority 0 comes after 50, so once this task runs, round 2's scheduled task has had its turn.
  dispatch.Schedule(0, [&] { drained.set_value(); });
  drained.get_future().wait();
  clock.Advance(100ms);
  Pump();
  // Fired into nothing, the one-shot timer was killed all the same.
  clock.Advance(100ms);
  Pump();
  EXPECT_THAT(record.Calls(), SizeIs(3));
  EXPECT_FALSE(log.Contains("Spurious timer detected."));
}

TEST(DispatchTest, ATimerNobodyOwnsIsLoggedAsSpurious) {
  Testing::ManualClock clock;
  Testing::LogCapture log;
  Dispatch dispatch;
  const UINT_PTR id = dispatch.SetTimer(100, [](UINT_PTR) {});
  dispatch.KillTimer(id);
  // This restarts the window timer for an id that no longer has a function attached.
  dispatch.ResetTimer(id, 100);  // the window timer runs again, without a function
  clock.Advance(100ms);
  Pump();
  EXPECT_THAT(log.Messages(), ElementsAre("Spurious timer detected."));
  EXPECT_THAT(log.Levels(), ElementsAre(2));
}

TEST(DispatchTest, AOneShotTimerThatThrowsIsNotKilled) {
  Testing::ManualClock clock;
  Dispatch dispatch;
  int calls = 0;
  // When the function throws, the exception leaves through Pump and the kill is skipped, so the
  // timer fires again 100 ms later and calls reaches 2.
  dispatch.SetOneShotTimer(100, [&](UINT_PTR) {
    ++calls;
    throw std::runtime_error("boom");
  });
  clock.Advance(100ms);
  EXPECT_THROW(Pump(), std::runtime_error);
  clock.Advance(100ms);
  EXPECT_THROW(Pump(), std::runtime_error);
  EXPECT_EQ(calls, 2);
}

TEST(DispatchTest, RegisteredHandlersAnswerAndALaterOneReplaces) {
  Dispatch dispatch;
  dispatch.Register(WM_USER + 10, [](UINT, WPARAM, LPARAM) -> LRESULT { return 1; });
  dispatch.Register(WM_USER + 10, [](UINT, WPARAM w, LPARAM) -> LRESULT { return 2 + w; });
  // The second registration replaced the first, so the handler returns 2 + 5 = 7.
  EXPECT_EQ(SendMessageW(dispatch.window(), WM_USER + 10, 5, 0), 7);
  dispatch.Register(L"Quillbeacon-WM_EXIT", [](UINT, WPARAM, LPARAM) -> LRESULT { return 9; });
  // RegisterWindowMessageW gives the same number for the same name, so a handler registered by
  // name answers here.
  EXPECT_EQ(SendMessageW(dispatch.window(), RegisterWindowMessageW(L"Quillbeacon-WM_EXIT"), 0, 0),
            9);
  EXPECT_EQ(SendMessageW(dispatch.window(), WM_USER + 11, 0, 0), 0);  // not handled
}

// Set while the handler below runs, and by its captured guard's destructor.
bool handler_running = false;
bool destroyed_while_running = false;

struct DestructionWatch {
  ~DestructionWatch() { destroyed_while_running = destroyed_while_running || handler_running; }
};

TEST(DispatchTest, AHandlerThatReplacesItselfFinishesFirst) {
  Dispatch dispatch;
  constexpr UINT kMessage = WM_USER + 12;
  auto watch = std::make_shared<DestructionWatch>();
  dispatch.Register(kMessage, [&dispatch, watch](UINT, WPARAM, LPARAM) -> LRESULT {
    handler_running = true;
    dispatch.Register(kMessage, [](UINT, WPARAM, LPARAM) -> LRESULT { return 2; });
    const LRESULT answer = watch ? 1 : 0;  // still reads its own capture
    handler_running = false;
    return answer;
  });
  // After this reset, the handler's capture is the guard's only owner, so the guard dies exactly
  // when that handler is destroyed.
  watch.reset();
  EXPECT_EQ(SendMessageW(dispatch.window(), kMessage, 0, 0), 1);
  // If replacing the handler had destroyed the running one at once, the guard would have died
  // mid-call and its later read of watch would be invalid.
  EXPECT_FALSE(destroyed_while_running);
  EXPECT_EQ(SendMessageW(dispatch.window(), kMessage, 0, 0), 2);
}

TEST(DispatchTest, DestructionWaitsForQueuedTasks) {
  // The first task holds the worker until the destructor is waiting, so the others are still
  // queued when destruction starts.
  std::promise<void> first_started;
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> done{0};
  // The id lets the opener thread confirm that this thread is blocked in the destructor.
  const pid_t ui_thread = Testing::ThisThreadId();
  // The gate opens only after the first task is running, the destructor is waiting, and no task
  // has finished.
  std::thread opener([&] {
    EXPECT_TRUE(Testing::ReadyWithin(first_started.get_future()));
    EXPECT_TRUE(Testing::Blocked(ui_thread));  // in the destructor's wait
    EXPECT_EQ(done, 0);
    open.set_value();
  });
  {
    Testing::Watchdog watchdog("the dispatcher's queued tasks");
    Dispatch dispatch;
    dispatch.Schedule(50, [&] {
      first_started.set_value();
      gate.wait();
      ++done;
    });
    // These four tasks are queued behind the blocked first one, so they are still pending when
    // destruction begins.
    for (int i = 0; i < 4; ++i)
      dispatch.Schedule(50, [&] { ++done; });
  }
  // All five tasks ran before the destructor returned.
  EXPECT_EQ(done, 5);
  Testing::Join(opener);
}

TEST(DispatchTest, PostedFunctionsThatNeverRanAreDestroyed) {
  // The posted lambda's copy becomes the only owner once state is reset, so watch expires only if
  // that function is destroyed.
  auto state = std::make_shared<int>(0);
  std::weak_ptr<int> watch = state;
  {
    Dispatch dispatch;
    // No loop runs, so this function never runs and must be released when the dispatcher is
    // destroyed.
    dispatch.Post([state] { ++*state; });
    state.reset();
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace Quillbeacon
