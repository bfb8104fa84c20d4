/*
 * Exercises a POSIX implementation of Win32-style windowing: window classes and creation, posted
 * and sent messages between threads, timers, and descriptor watches that wake the message loop
 * through poll(2). RecordingWindow makes a window whose procedure logs each message and wParam
 * under a mutex and answers the message number times ten, so a send's result shows which message
 * was served. Tests drive delivery with RunLoop or hand-written GetMessageW, PeekMessageW and
 * DispatchMessageW loops on the thread that made the window. Several tests hold a Watchdog naming
 * what they wait for. Tests with timers or deadlines install a ManualClock, so time moves only
 * when the test advances it.
 */
#include "Platform/Windowing/Windowing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/ManualClock.h"
#include "Platform/Posix/FileDescriptor.h"

namespace Quillbeacon::Platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Testing::Eventually;
using Testing::ReadyWithin;
using Testing::StillPending;

// A window that records the messages it gets.
class RecordingWindow {
 public:
  // The thread that runs this constructor owns the window, and only that thread's loop runs the
  // lambda below.
  explicit RecordingWindow(const wchar_t* class_name = L"test_window") {
    RegisterClassW(class_name, CS_DBLCLKS);  // a second registration fails harmlessly
    window_ = CreateWindowExW(0, class_name, L"", WS_POPUP, nullptr,
                              [this](HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
                                {
                                  // The procedure runs on the owner thread while messages() and
                                  // params() may be called from other threads, so both logs are
                                  // appended under the same lock and stay the same length.
                                  std::lock_guard lock(mutex_);
                                  messages_.push_back(message);
                                  params_.push_back(wParam);
                                }
                                // The default procedure destroys the window on WM_CLOSE, which is
                                // why WM_DESTROY and WM_NCDESTROY show up in the log after it.
                                if (message == WM_CLOSE)
                                  return DefWindowProcW(window, message, wParam, lParam);
                                // For example, WM_USER + 5 answers (WM_USER + 5) * 10, which is
                                // never 0; a test can therefore use 0 to mean that no answer has
                                // arrived yet.
                                return static_cast<LRESULT>(message) * 10;
                              });
  }
  // The window may already be gone through WM_CLOSE or an explicit DestroyWindow, so destruction
  // is attempted only while the handle is still live.
  ~RecordingWindow() {
    if (IsWindow(window_))
      DestroyWindow(window_);
  }
  HWND get() const { return window_; }
  // Returns a copy taken under the lock, so the caller can inspect it while the procedure keeps
  // appending.
  std::vector<UINT> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<WPARAM> params() {
    std::lock_guard lock(mutex_);
    return params_;
  }

 private:
  HWND window_ = nullptr;
  std::mutex mutex_;
  std::vector<UINT> messages_;
  std::vector<WPARAM> params_;
};

// Runs the calling thread's loop until WM_QUIT; answers the exit code.
int RunLoop() {
  MSG message;
  // GetMessageW returns false on WM_QUIT and leaves that message in `message`; its wParam holds
  // the code that was given to PostQuitMessage.
  while (GetMessageW(&message))
    DispatchMessageW(&message);
  return static_cast<int>(message.wParam);
}

// WM_CREATE is logged during creation, so it comes first. The quit posted after the two messages
// ends the loop only once both have been dispatched in the order they were posted.
TEST(WindowingTest, PostedMessagesArriveInOrderAndQuitEndsTheLoop) {
  Testing::Watchdog watchdog("the quit message to end the loop");
  RecordingWindow window;
  ASSERT_NE(window.get(), nullptr);
  EXPECT_EQ(GetClassName(window.get()), L"test_window");
  PostMessageW(window.get(), WM_USER + 1, 1, 0);
  PostMessageW(window.get(), WM_USER + 2, 2, 0);
  PostQuitMessage(7);
  EXPECT_EQ(RunLoop(), 7);
  EXPECT_THAT(window.messages(), ElementsAre(WM_CREATE, WM_USER + 1, WM_USER + 2));
}

TEST(WindowingTest, UnknownClassIsRefused) {
  // Nothing registered this name, so creation fails before the null procedure could matter.
  EXPECT_EQ(CreateWindowExW(0, L"no_such_class", L"", WS_POPUP, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

TEST(WindowingTest, PostingFromAnotherThreadRunsOnTheOwnerThread) {
  Testing::Watchdog watchdog("the posted messages and the close");
  RecordingWindow window;
  // The thread is joined before the loop runs, so all 101 posts are queued by then. They are still
  // dispatched here on the owner thread.
  std::thread([&] {
    for (WPARAM i = 0; i < 100; ++i)
      PostMessageW(window.get(), WM_USER, i, 0);
    PostMessageW(window.get(), WM_CLOSE, 0, 0);  // destroys the window on its own thread
  }).join();
  MSG message;
  // IsWindow is checked before each wait, so the loop stops once WM_CLOSE has destroyed the window
  // instead of blocking for a WM_QUIT that never comes.
  while (IsWindow(window.get()) && GetMessageW(&message))
    DispatchMessageW(&message);
  const auto params = window.params();
  ASSERT_EQ(params.size(), 104u);  // WM_CREATE, 100 posts, WM_CLOSE, WM_DESTROY, WM_NCDESTROY
  // Entry 0 is WM_CREATE, so post i sits at index i + 1. Matching every index shows that posts
  // from one thread keep their order.
  for (WPARAM i = 0; i < 100; ++i)
    EXPECT_EQ(params[1 + i], i);
  const auto messages = window.messages();
  EXPECT_THAT(std::vector<UINT>(messages.end() - 3, messages.end()),
              ElementsAre(WM_CLOSE, WM_DESTROY, WM_NCDESTROY));
}

TEST(WindowingTest, SendingWaitsForTheOwnerAndReturnsItsResult) {
  Testing::Watchdog watchdog("the send to be served");
  RecordingWindow window;
  // A send from the owner thread calls the procedure directly, without any loop.
  EXPECT_EQ(SendMessageW(window.get(), WM_USER + 5, 0, 0), (WM_USER + 5) * 10);  // same thread
  std::promise<pid_t> sending;
  // The sending thread publishes its id before it sends, so the test can name that thread when it
  // checks that the thread is blocked.
  std::future<LRESULT> answer = std::async(std::launch::async, [&] {
    sending.set_value(Testing::ThisThreadId());
    return SendMessageW(window.get(), WM_USER + 6, 0, 0);
  });
  std::future<pid_t> sender = sending.get_future();
  ASSERT_TRUE(ReadyWithin(sender));
  // Nobody pumps yet: the sender waits.
  EXPECT_TRUE(StillPending(answer, 50ms));
  // The sender is asleep waiting for the owner rather than returning early, because this thread
  // has not pumped anything yet.
  EXPECT_TRUE(Testing::Blocked(sender.get()));
  MSG message;
  // Each round serves at most one message without blocking and then checks whether the sender has
  // its answer.
  EXPECT_TRUE(Eventually([&] {
    if (PeekMessageW(&message))
      DispatchMessageW(&message);  // serves the send
    return answer.wait_for(0ms) == std::future_status::ready;
  }));
  EXPECT_EQ(answer.get(), (WM_USER + 6) * 10);
}

TEST(WindowingTest, ThreadsSendingToEachOtherDoNotDeadlock) {
  Testing::Watchdog watchdog("the crossed sends to be answered");
  // Each thread owns a window and sends to the other's window. A thread waiting in SendMessageW
  // must keep serving sends that come in, or the two threads would wait for each other forever.
  RecordingWindow mine;
  std::promise<HWND> theirs_made;
  std::atomic<LRESULT> their_answer{0};
  std::thread other([&] {
    RecordingWindow theirs(L"other_window");
    theirs_made.set_value(theirs.get());
    // This blocks until the main thread serves it, either inside the main thread's own
    // SendMessageW or in the Eventually loop below.
    their_answer = SendMessageW(mine.get(), WM_USER + 1, 0, 0);  // served while we send to them
    MSG message;
    // WM_USER + 99 ends the loop without being dispatched. The thread then leaves its scope, and
    // its window is destroyed on its own thread.
    while (GetMessageW(&message) && message.message != WM_USER + 99)
      DispatchMessageW(&message);
  });
  std::future<HWND> made = theirs_made.get_future();
  EXPECT_TRUE(ReadyWithin(made));
  const HWND theirs = made.get();
  // Answered by the other thread while it waits in its own send or runs its loop.
  EXPECT_EQ(SendMessageW(theirs, WM_USER + 2, 0, 0), (WM_USER + 2) * 10);
  // Their send may arrive after ours was answered: keep serving until it has been.
  MSG message;
  EXPECT_TRUE(Eventually([&] {
    if (PeekMessageW(&message))
      DispatchMessageW(&message);
    // The other thread's answer is never 0 (it is the message number times ten), so a nonzero
    // value means its send has finished.
    return their_answer != 0;
  }));
  PostMessageW(theirs, WM_USER + 99, 0, 0);
  other.join();
  EXPECT_EQ(their_answer, (WM_USER + 1) * 10);
}

// The owner thread makes a window and then waits on `finish` without pumping, so nothing serves
// the send. When the thread ends, its RecordingWindow is destroyed, and the blocked send must
// return 0.
TEST(WindowingTest, ASendToAThreadThatEndsAnswersZero) {
  Testing::Watchdog watchdog("the send to a thread that ends");
  std::promise<HWND> made;
  std::promise<void> finish;
  std::thread owner([&] {
    RecordingWindow window(L"short_lived");
    made.set_value(window.get());
    finish.get_future().wait();
  });
  std::future<HWND> made_window = made.get_future();
  EXPECT_TRUE(ReadyWithin(made_window));
  const HWND window = made_window.get();
  std::promise<pid_t> sending;
  std::future<LRESULT> answer = std::async(std::launch::async, [&] {
    sending.set_value(Testing::ThisThreadId());
    return SendMessageW(window, WM_USER, 0, 0);
  });
  // The owner ends while the send waits for it, not before the send began.
  std::future<pid_t> sender = sending.get_future();
  EXPECT_TRUE(ReadyWithin(sender));
  EXPECT_TRUE(StillPending(answer));
  EXPECT_TRUE(Testing::Blocked(sender.get()));
  // The owner is released only after the send is known to be waiting, so the test covers a send
  // that is already in progress when its window dies.
  finish.set_value();
  owner.join();
  EXPECT_TRUE(ReadyWithin(answer));
  EXPECT_EQ(answer.get(), 0);
  // The destructor ran on the owner thread, so the handle is dead.
  EXPECT_FALSE(IsWindow(window));
}

TEST(WindowingTest, TimersFollowTheProcessClock) {
  Testing::ManualClock clock;
  RecordingWindow window;
  // SetTimer answers the id it was given.
  EXPECT_EQ(SetTimer(window.get(), 3, 1000), 3u);
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message));
  clock.Advance(999ms);
  EXPECT_FALSE(PeekMessageW(&message));
  // The timer is due at exactly 1000 ms after it was set: 999 ms is too early and the next 1 ms
  // makes it due.
  clock.Advance(1ms);
  ASSERT_TRUE(PeekMessageW(&message));
  EXPECT_EQ(message.message, WM_TIMER);
  EXPECT_EQ(message.wParam, 3u);
  EXPECT_FALSE(PeekMessageW(&message));  // repeats only after another interval
  // The next expiry falls at 2000 ms, one interval after the first.
  clock.Advance(1000ms);
  EXPECT_TRUE(PeekMessageW(&message));
  // The first kill removes the timer. The second finds nothing and fails, and 5 s later nothing is
  // queued.
  EXPECT_TRUE(KillTimer(window.get(), 3));
  EXPECT_FALSE(KillTimer(window.get(), 3));
  clock.Advance(5000ms);
  EXPECT_FALSE(PeekMessageW(&message));
}

// With a timer an hour away and nothing queued, the loop sleeps until the timer is due: it
// wakes when a message comes or the clock moves, never on its own.
TEST(WindowingTest, TheLoopSleepsUntilTheNextTimerIsDue) {
  // 3600000 ms is one hour. The first GetMessageW waits once; the 30-minute advance wakes it, and
  // it waits again with the same deadline. The post then wakes it and it returns WM_USER + 5. The
  // second GetMessageW waits a third time until the clock reaches the hour.
  Testing::ManualClock clock;
  RecordingWindow window;
  const auto start = clock.SteadyNow();
  SetTimer(window.get(), 7, 3600000);
  std::thread other([&] {
    // AwaitWaits(n) blocks until the loop has begun its nth wait on the clock, so each step
    // happens only while the loop is asleep.
    EXPECT_TRUE(clock.AwaitWaits(1, Testing::kWaitLimit));
    clock.Advance(30min);  // not due yet: the loop sleeps again
    EXPECT_TRUE(clock.AwaitWaits(2, Testing::kWaitLimit));
    PostMessageW(window.get(), WM_USER + 5, 0, 0);
    EXPECT_TRUE(clock.AwaitWaits(3, Testing::kWaitLimit));
    clock.Advance(30min);
  });
  MSG first, second;
  const bool got_first = GetMessageW(&first);
  const bool got_second = GetMessageW(&second);
  other.join();
  ASSERT_TRUE(got_first && got_second);
  EXPECT_EQ(first.message, WM_USER + 5);
  EXPECT_EQ(second.message, WM_TIMER);
  EXPECT_EQ(second.wParam, 7u);
  // All three waits asked for the same absolute deadline, so the deadline is not recomputed from
  // the time of each wakeup.
  EXPECT_THAT(clock.waits(), ElementsAre(start + 1h, start + 1h, start + 1h));
}

// The loop thread may already be blocked on the real clock when the ManualClock appears. The post
// wakes it so that its next wait is seen by the manual clock. After that clock goes out of scope,
// the loop must still wake for WM_USER + 5 and end.
TEST(WindowingTest, ALoopOutlivesTheManualClockItSleptOn) {
  std::promise<HWND> made;
  std::thread loop([&] {
    RecordingWindow window;
    SetTimer(window.get(), 7, 3600000);
    made.set_value(window.get());
    MSG message;
    // Messages are taken but never dispatched; the loop only looks for the one that ends it.
    while (GetMessageW(&message) && message.message != WM_USER + 5) {
    }
  });
  const HWND window = made.get_future().get();
  {
    Testing::ManualClock clock;
    // The loop may have begun its wait before this clock was in place.
    PostMessageW(window, WM_USER + 1, 0, 0);
    EXPECT_TRUE(clock.AwaitWaits(1, Testing::kWaitLimit));
  }
  PostMessageW(window, WM_USER + 5, 0, 0);
  loop.join();
}

// The 10 ms timer and the posted message both belong to the window, so destroying it must remove
// both from the queue.
TEST(WindowingTest, DestroyingAWindowDropsItsMessagesAndTimers) {
  Testing::ManualClock clock;
  RecordingWindow window;
  const HWND handle = window.get();
  SetTimer(handle, 1, 10);
  PostMessageW(handle, WM_USER, 0, 0);
  // The class name matches regardless of case.
  EXPECT_EQ(FindWindowW(L"TEST_WINDOW", nullptr), handle);
  EXPECT_TRUE(DestroyWindow(handle));
  EXPECT_EQ(FindWindowW(L"test_window", nullptr), nullptr);
  // A stale handle makes the post fail, and the failure reason is left for GetLastError.
  EXPECT_FALSE(PostMessageW(handle, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  clock.Advance(20ms);  // the timer would be due twice over
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message));
}

// DestroyWindow from a thread that does not own the window fails and leaves the window alive.
TEST(WindowingTest, OnlyTheOwnerThreadDestroysAWindow) {
  RecordingWindow window;
  // Starts true, so only a false returned from the other thread can pass the check below.
  bool destroyed = true;
  std::thread other([&] { destroyed = DestroyWindow(window.get()); });
  Testing::Join(other, "DestroyWindow on another thread");
  EXPECT_FALSE(destroyed);
  EXPECT_TRUE(IsWindow(window.get()));
}

TEST(WindowingTest, RegisteredMessagesShareOneNumberPerName) {
  const UINT exit = RegisterWindowMessageW(L"Quillbeacon-WM_EXIT");
  // Registered numbers fall in the range starting at 0xC000. Names match regardless of case,
  // distinct names get distinct numbers, and an empty name yields 0.
  EXPECT_GE(exit, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW(L"quillbeacon-wm_exit"), exit);
  EXPECT_NE(RegisterWindowMessageW(L"TaskbarCreated"), exit);
  EXPECT_EQ(RegisterWindowMessageW(L""), 0u);
}

// A pipe whose read end a loop watches.
struct WatchedPipe {
  // Each Write puts one byte in the pipe and each Read takes one out. A watch on the read end
  // stays ready for POLLIN for as long as a byte is unread.
  WatchedPipe() { EXPECT_TRUE(MakePipe(read_end, write_end)); }
  void Write() { ASSERT_EQ(::write(write_end.get(), "x", 1), 1); }
  void Read() {
    char byte = 0;
    ASSERT_EQ(::read(read_end.get(), &byte, 1), 1);
  }
  FileDescriptor read_end;
  FileDescriptor write_end;
};

// WatchDescriptor ties the watch to the calling thread's loop and returns a nonzero id.
// WatchTime::max() sets no deadline, and the function is passed the events that are ready.
TEST(WindowingDescriptorTest, ADescriptorWakesTheLoopAndIsServedOnItsThread) {
  Testing::Watchdog watchdog("the watched descriptor to wake the loop");
  RecordingWindow window;
  WatchedPipe pipe;
  std::vector<short> calls;
  std::thread::id served_on;
  // The function drains the byte so the descriptor stops being ready, and it posts a message so
  // that GetMessageW has something to return.
  const UINT_PTR watch =
      WatchDescriptor(pipe.read_end.get(), POLLIN, WatchTime::max(), [&](short ready) {
        calls.push_back(ready);
        served_on = std::this_thread::get_id();
        pipe.Read();
        PostMessageW(window.get(), WM_USER + 1, 0, 0);
      });
  ASSERT_NE(watch, 0u);
  std::thread writer([&] { pipe.Write(); });
  MSG message;
  // The function ran inside this GetMessageW on this thread, before the message it posted was
  // returned.
  ASSERT_TRUE(GetMessageW(&message));  // asleep in poll(2) until the byte comes
  writer.join();
  EXPECT_EQ(message.message, WM_USER + 1);
  EXPECT_THAT(calls, ElementsAre(POLLIN));
  EXPECT_EQ(served_on, std::this_thread::get_id());

  // Messages from other threads still wake a loop asleep on its descriptors.
  std::thread poster([&] { PostMessageW(window.get(), WM_USER + 2, 0, 0); });
  ASSERT_TRUE(GetMessageW(&message));
  poster.join();
  EXPECT_EQ(message.message, WM_USER + 2);
  // The pipe was drained, so the wakeup for the posted message did not call the function again.
  EXPECT_EQ(calls.size(), 1u);

  // The second unwatch finds no watch and fails with ERROR_INVALID_PARAMETER. After that, a new
  // byte causes neither a call nor a message.
  EXPECT_TRUE(UnwatchDescriptor(watch));
  EXPECT_FALSE(UnwatchDescriptor(watch));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  pipe.Write();
  EXPECT_FALSE(PeekMessageW(&message));
  EXPECT_EQ(calls.size(), 1u);
}

// With a deadline 100 ms ahead, the function is called with 0 ready events when the deadline
// arrives. After the watch is changed to have no deadline, only readiness calls it.
TEST(WindowingDescriptorTest, AWatchIsCalledWhenItsTimeComes) {
  Testing::ManualClock clock;
  WatchedPipe pipe;
  std::vector<short> calls;
  const UINT_PTR watch = WatchDescriptor(pipe.read_end.get(), POLLIN, clock.SteadyNow() + 100ms,
                                         [&](short ready) { calls.push_back(ready); });
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message));
  EXPECT_TRUE(calls.empty());
  clock.Advance(100ms);
  EXPECT_FALSE(PeekMessageW(&message));
  EXPECT_THAT(calls, ElementsAre(0));
  // Still due until the watch is changed.
  EXPECT_TRUE(ChangeDescriptorWatch(watch, POLLIN, WatchTime::max()));
  EXPECT_FALSE(PeekMessageW(&message));
  EXPECT_EQ(calls.size(), 1u);
  // The byte is never read, but a single peek produces exactly one more call, carrying POLLIN.
  pipe.Write();
  EXPECT_FALSE(PeekMessageW(&message));
  EXPECT_THAT(calls, ElementsAre(0, POLLIN));
}

// The function posts a message and runs a nested loop that dispatches it while the byte is still
// unread. It then drains the byte and removes its own watch from inside the call.
TEST(WindowingDescriptorTest, ALoopInsideTheFunctionDoesNotCallItAgain) {
  RecordingWindow window;
  WatchedPipe pipe;
  int calls = 0;
  // Captured by reference and assigned before any call, because the function runs only inside the
  // PeekMessageW below.
  UINT_PTR watch = 0;
  watch = WatchDescriptor(pipe.read_end.get(), POLLIN, WatchTime::max(), [&](short) {
    ++calls;
    // The byte is still unread: a nested loop must not run this function again.
    PostMessageW(window.get(), WM_USER + 3, 0, 0);
    MSG nested;
    while (PeekMessageW(&nested))
      DispatchMessageW(&nested);
    pipe.Read();
    EXPECT_TRUE(UnwatchDescriptor(watch));
  });
  pipe.Write();
  MSG message;
  EXPECT_FALSE(PeekMessageW(&message));
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(window.messages(), ElementsAre(WM_CREATE, WM_USER + 3));
  // After the function removed its watch, a new byte calls nothing.
  pipe.Write();
  EXPECT_FALSE(PeekMessageW(&message));
  EXPECT_EQ(calls, 1);
}

// Changing or removing a watch from a thread other than the one that made it fails. The owner's
// later unwatch still succeeds, which shows the failed attempts left the watch in place.
TEST(WindowingDescriptorTest, OnlyTheWatchingThreadChangesAWatch) {
  WatchedPipe pipe;
  const UINT_PTR watch =
      WatchDescriptor(pipe.read_end.get(), POLLIN, WatchTime::max(), [](short) {});
  // Both flags start true, so only false results from the other thread pass.
  bool changed = true;
  bool ended = true;
  std::thread other([&] {
    changed = ChangeDescriptorWatch(watch, POLLOUT, WatchTime::max());
    ended = UnwatchDescriptor(watch);
  });
  Testing::Join(other, "the other thread's attempts");
  EXPECT_FALSE(changed);
  EXPECT_FALSE(ended);
  EXPECT_TRUE(UnwatchDescriptor(watch));
}

// Asleep on descriptors, the loop still follows its timers on a test's clock.
TEST(WindowingDescriptorTest, ALoopAsleepOnDescriptorsWakesForItsTimers) {
  Testing::Watchdog watchdog("the timer to wake a loop asleep on descriptors");
  Testing::ManualClock clock;
  RecordingWindow window;
  WatchedPipe pipe;
  // The watch has no deadline, so only the 60000 ms timer can make the sleeping loop return.
  WatchDescriptor(pipe.read_end.get(), POLLIN, WatchTime::max(), [](short) {});
  SetTimer(window.get(), 4, 60000);
  // The advance may happen before or after GetMessageW begins to wait; either way the timer is due
  // once 60 s have passed.
  std::thread mover([&] { clock.Advance(60s); });
  MSG message;
  ASSERT_TRUE(GetMessageW(&message));
  mover.join();
  EXPECT_EQ(message.message, WM_TIMER);
  EXPECT_EQ(message.wParam, 4u);
}

}  // namespace
}  // namespace Quillbeacon::Platform
