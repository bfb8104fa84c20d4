/*
 * Exercises the clipboard wrapper that retries opening a clipboard held by another window, and the
 * platform clipboard it runs on. ClipboardHolder keeps the clipboard open from its own thread
 * until released. SleepRecorder stands in for the clock, so the wrapper's pauses return at once
 * but are recorded, and can release the holder after a set amount of pausing. The later tests
 * check the platform's rules directly: per-format data that is read only while open, ownership by
 * thread and window, change messages to listeners once a changed clipboard closes, and window
 * class names.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "Helpers/LogCapture.h"
#include "LibCommon/Clock.h"
#include "LibCommon/Exceptions.h"
#include "LibCommon/Unicode.h"
#include "LibWin32/Clipboard.h"
#include "Platform/Windowing/Clipboard.h"

namespace Quillbeacon::Win32 {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace P = Platform;

constexpr const wchar_t* kClass = L"ClipboardTestWindow";

HWND MakeWindow(const wchar_t* class_name = kClass) {
  P::RegisterClassW(class_name, 0);  // a second registration fails harmlessly
  // A popup window of the test class, with no parent and no window procedure.
  return P::CreateWindowExW(0, class_name, L"", P::WS_POPUP, nullptr, nullptr);
}

std::string PointerText(const void* pointer) {
  std::wostringstream text;
  // The wide stream writes the pointer in the same form as the wrapper's owner log line, which the
  // retry tests compare against.
  text << pointer;
  return ToUtf8(text.str());
}

// Another thread's window that holds the clipboard open until released.
class ClipboardHolder {
 public:
  ClipboardHolder() {
    // The clipboard is opened on this thread before window_ is set under the lock, so once the
    // constructor's wait ends the clipboard is already held.
    thread_ = std::thread([this] {
      HWND window = MakeWindow();
      P::OpenClipboard(window);
      std::unique_lock lock(mutex_);
      window_ = window;
      changed_.notify_all();
      changed_.wait(lock, [this] { return release_; });
      P::CloseClipboard();
      released_ = true;
      changed_.notify_all();
      // The lock is dropped before the window is destroyed; Release's waiter can already go on, as
      // the clipboard is closed at this point.
      lock.unlock();
      P::DestroyWindow(window);
    });
    std::unique_lock lock(mutex_);
    // Blocks until the thread has both opened the clipboard and published its window.
    changed_.wait(lock, [this] { return window_ != nullptr; });
  }
  ~ClipboardHolder() {
    // Release is safe to call twice: after an earlier Release both flags are already set and the
    // wait ends at once.
    Release();
    thread_.join();
  }
  // Returns once the clipboard is closed.
  void Release() {
    std::unique_lock lock(mutex_);
    release_ = true;
    changed_.notify_all();
    // Waiting for released_ rather than only setting release_ lets callers rely on the clipboard
    // being closed when this returns.
    changed_.wait(lock, [this] { return released_; });
  }
  HWND window() const { return window_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  HWND window_ = nullptr;
  bool release_ = false;
  bool released_ = false;
  std::thread thread_;
};

// A sleeper that returns at once, recording the pauses, and runs a step once the time slept
// reaches a mark.
class SleepRecorder final : public Clock {
 public:
  SleepRecorder(std::chrono::milliseconds mark, std::function<void()> step)
      : mark_(mark), step_(std::move(step)) {}
  SystemTime Now() override { return {}; }
  SteadyTime SteadyNow() override { return {}; }
  // Each pause is recorded and summed; the step is swapped for null before it runs, so it runs
  // once at most, and a null step never runs.
  void Sleep(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration);
    slept_ += duration;
    if (slept_ >= mark_ && step_)
      std::exchange(step_, nullptr)();
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::chrono::milliseconds mark_;
  std::chrono::milliseconds slept_{0};
  std::function<void()> step_;
  // Declared last, so the clock is made current only once the other members are initialised, and
  // is removed first on destruction.
  ScopedClock in_place_{*this};
};

// Keeps only the wrapper's owner lines, one of which is logged for each failed try to open.
std::vector<std::string> OwnerLines(const Testing::LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& message : log.Messages()) {
    if (message.starts_with("Current clipboard owner: "))
      lines.push_back(message);
  }
  return lines;
}

TEST(ClipboardTest, AClipboardHeldForAWhileOpensAfterTheRetries) {
  Testing::LogCapture log;
  ClipboardHolder holder;
  // The pauses double from 10 ms: after 10, 20 and 40 the total is 70 ms, under the mark; the 80
  // ms pause brings it to 150 ms, releasing the holder, so the next try opens.
  SleepRecorder clock(100ms, [&] { holder.Release(); });
  HWND window = MakeWindow();
  {
    Clipboard clipboard(window);
    EXPECT_EQ(P::GetOpenClipboardWindow(), window);
  }
  EXPECT_EQ(P::GetOpenClipboardWindow(), nullptr);
  EXPECT_THAT(clock.sleeps, ElementsAre(10ms, 20ms, 40ms, 80ms));
  const std::string line = "Current clipboard owner: '" + PointerText(holder.window()) + "'";
  // Four failed tries, each logging the holder's window as the owner, then the fifth try succeeds.
  EXPECT_THAT(OwnerLines(log), ElementsAre(line, line, line, line));
  EXPECT_EQ(log.Levels()[0], 2);
}

TEST(ClipboardTest, AClipboardHeldThroughoutRaisesAfterAllPauses) {
  Testing::LogCapture log;
  ClipboardHolder holder;
  // A mark of an hour is never reached by the five pauses, which total 310 ms, so the holder keeps
  // the clipboard throughout.
  SleepRecorder clock(1h, nullptr);
  try {
    Clipboard clipboard(MakeWindow());
    FAIL() << "opened";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "OpenClipboard");
    EXPECT_EQ(error.code(), static_cast<std::int32_t>(P::ERROR_ACCESS_DENIED));
  }
  // After the fifth pause the last try fails and the wrapper gives up, raising the platform's
  // access-denied error.
  EXPECT_THAT(clock.sleeps, ElementsAre(10ms, 20ms, 40ms, 80ms, 160ms));
  EXPECT_EQ(OwnerLines(log).size(), 5u);
  EXPECT_TRUE(log.Contains("Exception raised - WindowsError - 'OpenClipboard'"));
  // The failed wrapper leaves the other thread's hold untouched.
  EXPECT_EQ(P::GetOpenClipboardWindow(), holder.window());
}

TEST(ClipboardTest, EmptyMakesTheWindowTheOwnerAndFailsOnAClosedClipboard) {
  HWND window = MakeWindow();
  {
    Clipboard clipboard(window);
    ASSERT_TRUE(P::SetClipboardData(P::CF_TEXT, {'h', 'i', 0}));
    // Emptying removes every format and makes the opening window the owner.
    clipboard.Empty();
    EXPECT_EQ(P::CountClipboardFormats(), 0);
    EXPECT_EQ(P::GetClipboardOwner(), window);
    // The clipboard is closed directly, so the wrapper still thinks it is open and its next Empty
    // reaches a closed clipboard.
    P::CloseClipboard();  // behind the object's back
    EXPECT_THROW(clipboard.Empty(), WindowsError);
  }
}

TEST(ClipboardModelTest, DataByFormatWhileOpen) {
  HWND window = MakeWindow();
  // Setting data needs an open clipboard; the failure is reported through the last error.
  EXPECT_FALSE(P::SetClipboardData(P::CF_TEXT, {'x'}));
  EXPECT_EQ(P::GetLastError(), P::ERROR_CLIPBOARD_NOT_OPEN);

  ASSERT_TRUE(P::OpenClipboard(window));
  ASSERT_TRUE(P::EmptyClipboard());
  ASSERT_TRUE(P::SetClipboardData(P::CF_HDROP, {1, 2, 3}));
  ASSERT_TRUE(P::SetClipboardData(P::CF_TEXT, {'a', 0}));
  // A second value for a format overwrites the first rather than adding another entry.
  ASSERT_TRUE(P::SetClipboardData(P::CF_TEXT, {'b', 0}));  // replaces
  ASSERT_NE(P::GetClipboardData(P::CF_TEXT), nullptr);
  EXPECT_EQ(*P::GetClipboardData(P::CF_TEXT), (P::ClipboardData{'b', 0}));
  EXPECT_EQ(P::GetClipboardData(P::CF_UNICODETEXT), nullptr);
  EXPECT_EQ(P::GetLastError(), P::ERROR_NOT_FOUND);
  // Opening again from the same thread succeeds without counting, as one CloseClipboard below
  // closes it and a second one fails.
  EXPECT_TRUE(P::OpenClipboard(window));  // the same thread may open it again
  ASSERT_TRUE(P::CloseClipboard());

  // Data stays on the clipboard after closing, but reading it needs the clipboard open again.
  EXPECT_EQ(P::GetClipboardData(P::CF_TEXT), nullptr);
  EXPECT_EQ(P::GetLastError(), P::ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_FALSE(P::CloseClipboard());
  EXPECT_TRUE(P::IsClipboardFormatAvailable(P::CF_HDROP));
  EXPECT_EQ(P::CountClipboardFormats(), 2);
  // Enumeration starts from 0 and each call takes the previous format; 0 marks the end. The order
  // here is not the order in which the formats were set.
  EXPECT_EQ(P::EnumClipboardFormats(0), P::CF_TEXT);
  EXPECT_EQ(P::EnumClipboardFormats(P::CF_TEXT), P::CF_HDROP);
  EXPECT_EQ(P::EnumClipboardFormats(P::CF_HDROP), 0u);
}

TEST(ClipboardModelTest, AnotherThreadsClipboardIsClosedToUsUntilItsWindowIsGone) {
  HWND window = MakeWindow();
  HWND holder = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  bool destroy = false;
  bool destroyed = false;
  std::thread other([&] {
    HWND own = MakeWindow();
    P::OpenClipboard(own);
    std::unique_lock lock(mutex);
    holder = own;
    changed.notify_all();
    changed.wait(lock, [&] { return destroy; });
    // Destroying the window is enough to end its hold on the clipboard, as the later open from
    // this thread shows.
    P::DestroyWindow(own);  // without closing the clipboard
    destroyed = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holder != nullptr; });
  }
  // While the other thread's window holds the clipboard, opening from here is refused with access
  // denied.
  EXPECT_FALSE(P::OpenClipboard(window));
  EXPECT_EQ(P::GetLastError(), P::ERROR_ACCESS_DENIED);
  {
    std::unique_lock lock(mutex);
    destroy = true;
    changed.notify_all();
    changed.wait(lock, [&] { return destroyed; });
  }
  EXPECT_TRUE(P::OpenClipboard(window));
  EXPECT_TRUE(P::CloseClipboard());
  other.join();
}

// The messages of the calling thread's queue, without waiting.
std::vector<P::MSG> Pending() {
  std::vector<P::MSG> messages;
  P::MSG message;
  // Drains every message already queued for this thread and returns without blocking.
  while (P::PeekMessageW(&message))
    messages.push_back(message);
  return messages;
}

TEST(ClipboardListenerTest, ListenersHearOfChangesWhenTheClipboardCloses) {
  HWND listener = MakeWindow();
  HWND writer = MakeWindow();
  Win32::AddClipboardFormatListener(listener);
  // Adding the same window twice still yields a single message per change below.
  Win32::AddClipboardFormatListener(listener);  // still one registration

  {
    Clipboard clipboard(writer);
    clipboard.Empty();
    P::SetClipboardData(P::CF_TEXT, {'x', 0});
    // Changes are announced only when the clipboard is closed, not as data is set.
    EXPECT_TRUE(Pending().empty());  // not before it is closed
  }
  const auto messages = Pending();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].hwnd, listener);
  EXPECT_EQ(messages[0].message, P::WM_CLIPBOARDUPDATE);

  { Clipboard reader(nullptr); }  // reading changes nothing
  EXPECT_TRUE(Pending().empty());

  EXPECT_TRUE(Win32::RemoveClipboardFormatListener(listener));
  // The second removal reports that the window was no longer registered.
  EXPECT_FALSE(Win32::RemoveClipboardFormatListener(listener));
  {
    Clipboard clipboard(writer);
    clipboard.Empty();
  }
  EXPECT_TRUE(Pending().empty());
}

TEST(ClipboardListenerTest, AWindowThatIsGoneCannotListen) {
  HWND window = MakeWindow();
  HWND gone = MakeWindow();
  Win32::AddClipboardFormatListener(gone);
  // The listener's window is destroyed after registering, so the change below must not post to it.
  P::DestroyWindow(gone);
  {
    Clipboard clipboard(window);
    clipboard.Empty();
  }
  EXPECT_TRUE(Pending().empty());
  try {
    Win32::AddClipboardFormatListener(gone);
    FAIL() << "added";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "Couldn't AddClipboardFormatListener");
    EXPECT_EQ(error.code(), static_cast<std::int32_t>(P::ERROR_INVALID_WINDOW_HANDLE));
  }
  // The destroyed window's registration is gone too, so removing it fails.
  EXPECT_FALSE(Win32::RemoveClipboardFormatListener(gone));
}

TEST(GetClassNameTest, NamesTheClassOfALiveWindowOnly) {
  // Names of several lengths, including 63, 64 and 300 characters, must all come back whole.
  for (const std::wstring& name :
       {std::wstring(L"quillbeacon_service_test"), std::wstring(63, L'c'), std::wstring(64, L'd'),
        std::wstring(300, L'e')}) {
    SCOPED_TRACE(name.size());
    HWND window = MakeWindow(name.c_str());
    EXPECT_EQ(GetClassNameW(window), name);
    P::DestroyWindow(window);
    // Once the window is destroyed the same handle no longer names a class, and the wrapper raises
    // with the invalid-handle code.
    try {
      GetClassNameW(window);
      FAIL() << "named";
    } catch (const WindowsError& error) {
      EXPECT_STREQ(error.what(), "GetClassName");
      EXPECT_EQ(error.code(), static_cast<std::int32_t>(P::ERROR_INVALID_WINDOW_HANDLE));
    }
  }
}

}  // namespace
}  // namespace Quillbeacon::Win32
