/*
 * Checks that the scanner notices top-level windows of the watched photo classes as they open and
 * close, through each list's on_open and on_close functions and through its log lines. The fixture
 * registers the window classes, points every list's functions at one shared event record and
 * destroys its remaining windows at the end. Tests create windows, pump the message loop so the
 * scan posted by a window-list change runs, and then compare the recorded events and each list's
 * sorted windows. AppWindowListTest drives a list's Set directly with fake handles to fix the
 * order of its reports.
 */
#include "Quillbeacon/AppWindowScanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/LogCapture.h"
#include "Helpers/ManualClock.h"
#include "Helpers/MessagePump.h"

namespace Quillbeacon {
namespace {

using namespace std::chrono_literals;
using Platform::HWND;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Formats a handle through an ostream as a pointer, the same way the log lines print it, so the
// expected log text matches exactly.
std::string Pointer(HWND window) {
  std::ostringstream text;
  text << static_cast<const void*>(window);
  return text.str();
}

class AppWindowScannerTest : public ::testing::Test {
 protected:
  AppWindowScannerTest() {
    // The two extra classes let tests open windows the scanner must ignore.
    for (const wchar_t* name : {L"Photo_Lightweight_Viewer", L"Windows_Photo_Library_MainWnd",
                                L"PHOTO_LIGHTWEIGHT_VIEWER_OTHER", L"Photos_NavigationPane"}) {
      Platform::RegisterClassW(name, 0);
    }
    // Each lambda captures its own list, so an event records which list reported it; tests that
    // need other functions overwrite these.
    for (AppWindowList* list : scanner_.lists()) {
      list->on_open = [this, list](HWND window) { events_.push_back({"open", list, window}); };
      list->on_close = [this, list](HWND window) { events_.push_back({"close", list, window}); };
    }
  }
  ~AppWindowScannerTest() override {
    // Tests destroy some windows themselves, and a destroyed parent takes its children with it, so
    // only handles still valid are destroyed here.
    for (HWND window : windows_) {
      if (Platform::IsWindow(window))
        Platform::DestroyWindow(window);
    }
  }

  HWND Open(const wchar_t* class_name, HWND parent = nullptr) {
    HWND window = Platform::CreateWindowExW(0, class_name, L"", 0, 0, 0, 800, 600, parent, nullptr);
    // Children are recorded too; IsWindow in the destructor covers them once their parent is gone.
    windows_.push_back(window);
    return window;
  }
  // The next scan, as a change of the window list posts it; the clock stands still.
  void NextScan() { Testing::PumpMessages(); }

  struct Event {
    std::string what;
    AppWindowList* list;
    HWND window;
    // The defaulted equality also compares the list pointer, so a window reported by the wrong
    // list fails ElementsAre.
    friend bool operator==(const Event&, const Event&) = default;
    friend void PrintTo(const Event& event, std::ostream* out) {
      *out << event.what << " " << static_cast<const void*>(event.window);
    }
  };

  Testing::ManualClock clock_;
  Testing::LogCapture log_;
  Dispatch dispatch_;
  AppWindowScanner scanner_{dispatch_};
  std::vector<HWND> windows_;
  std::vector<Event> events_;
};

TEST_F(AppWindowScannerTest, AViewerOpenedIsReportedByTheNextScan) {
  NextScan();  // the look at the windows open before the watch
  HWND viewer = Open(L"Photo_Lightweight_Viewer");
  EXPECT_THAT(events_, IsEmpty());  // the look runs in the message loop, not inside the creation

  // Reported with the clock standing still: no timer is needed for it.
  Testing::PumpMessages();
  AppWindowList* viewers = &scanner_.photo_viewer();
  EXPECT_THAT(events_, ElementsAre(Event{"open", viewers, viewer}));
  EXPECT_THAT(viewers->windows(), ElementsAre(viewer));
  const std::string line = "A new 'Photo_Lightweight_Viewer' window was opened: " + Pointer(viewer);
  const std::vector<std::string> messages = log_.Messages();
  const auto found = std::find(messages.begin(), messages.end(), line);
  ASSERT_NE(found, messages.end());
  // Levels and Messages run in parallel, so the level is read at the found message's index.
  EXPECT_EQ(log_.Levels()[found - messages.begin()], 3);

  // A window that stays open is not reported again, neither when other windows come and go
  // nor as time passes.
  Platform::DestroyWindow(Open(L"Photos_NavigationPane"));
  NextScan();
  clock_.Advance(1h);
  NextScan();
  EXPECT_EQ(events_.size(), 1u);
}

// A viewer open before the watch starts is found by the watch's first look.
TEST_F(AppWindowScannerTest, AViewerOpenBeforeTheWatchIsReportedByItsFirstLook) {
  HWND viewer = Open(L"Photo_Lightweight_Viewer");
  NextScan();
  events_.clear();
  // A second scanner on the same dispatch starts with an empty list, so its first look reports the
  // viewer the first scanner already holds.
  AppWindowScanner later(dispatch_);
  std::vector<HWND> opened;
  later.photo_viewer().on_open = [&](HWND window) { opened.push_back(window); };
  NextScan();
  EXPECT_THAT(opened, ElementsAre(viewer));
}

// A window of another thread is announced on that thread, and so is its end with the thread;
// the look and the reports still run on the UI thread.
TEST_F(AppWindowScannerTest, AViewerOfAnotherThreadIsReportedOnTheUiThread) {
  NextScan();
  std::vector<std::thread::id> reported;
  scanner_.photo_viewer().on_open = [&](HWND) { reported.push_back(std::this_thread::get_id()); };
  scanner_.photo_viewer().on_close = [&](HWND) { reported.push_back(std::this_thread::get_id()); };
  std::promise<void> made;
  std::promise<void> end;
  std::thread other([&] {
    Platform::CreateWindowExW(0, L"Photo_Lightweight_Viewer", L"", 0, 0, 0, 800, 600, nullptr,
                              nullptr);
    made.set_value();
    // The thread blocks so its window lives until the open is reported; when the thread ends, its
    // window goes, and the next scan reports that as a close.
    end.get_future().wait();
  });  // its windows go as it ends
  made.get_future().wait();
  // PumpUntil runs this thread's message loop, so the recorded ids show where the reports ran.
  ASSERT_TRUE(Testing::PumpUntil([&] { return reported.size() == 1; }));
  end.set_value();
  other.join();
  ASSERT_TRUE(Testing::PumpUntil([&] { return reported.size() == 2; }));
  const std::thread::id ui = std::this_thread::get_id();
  EXPECT_THAT(reported, ElementsAre(ui, ui));
  EXPECT_THAT(scanner_.photo_viewer().windows(), IsEmpty());
}

TEST_F(AppWindowScannerTest, WindowsOpenedBetweenScansAreReportedInAscendingHandleOrder) {
  std::vector<HWND> viewers = {Open(L"Photo_Lightweight_Viewer"), Open(L"Photo_Lightweight_Viewer"),
                               Open(L"Photo_Lightweight_Viewer")};
  HWND gallery = Open(L"Windows_Photo_Library_MainWnd");
  NextScan();
  // Handles are sorted with std::less because reports come in ascending handle order, not in
  // creation order.
  std::sort(viewers.begin(), viewers.end(), std::less<HWND>());
  AppWindowList* viewer_list = &scanner_.photo_viewer();
  // All viewer-list reports come before the gallery list's in the same scan.
  EXPECT_THAT(events_, ElementsAre(Event{"open", viewer_list, viewers[0]},
                                   Event{"open", viewer_list, viewers[1]},
                                   Event{"open", viewer_list, viewers[2]},
                                   Event{"open", &scanner_.photo_gallery(), gallery}));
  EXPECT_EQ(scanner_.photo_viewer().windows(), viewers);
  EXPECT_THAT(scanner_.photo_gallery().windows(), ElementsAre(gallery));
}

TEST_F(AppWindowScannerTest, AClosedViewerIsReportedOnce) {
  HWND first = Open(L"Photo_Lightweight_Viewer");
  HWND second = Open(L"Photo_Lightweight_Viewer");
  NextScan();
  events_.clear();
  Platform::DestroyWindow(first);
  NextScan();
  // A second scan must not report the same close again.
  NextScan();
  EXPECT_THAT(events_, ElementsAre(Event{"close", &scanner_.photo_viewer(), first}));
  EXPECT_THAT(scanner_.photo_viewer().windows(), ElementsAre(second));
  EXPECT_TRUE(
      log_.Contains("An existing 'Photo_Lightweight_Viewer' window was closed: " + Pointer(first)));
}

TEST_F(AppWindowScannerTest, OnlyTopLevelWindowsOfExactlyTheClassCount) {
  HWND viewer = Open(L"Photo_Lightweight_Viewer");
  // Only the parentless viewer counts: neither this child of the same class nor the windows of the
  // other classes give an event.
  Open(L"Photo_Lightweight_Viewer", viewer);  // a child of that class
  Open(L"PHOTO_LIGHTWEIGHT_VIEWER_OTHER");
  Open(L"Photos_NavigationPane");
  NextScan();
  EXPECT_THAT(events_, ElementsAre(Event{"open", &scanner_.photo_viewer(), viewer}));
}

TEST_F(AppWindowScannerTest, WithoutFunctionsChangesAreOnlyLogged) {
  for (AppWindowList* list : scanner_.lists()) {
    // With null functions, the scanner must still track and log changes without calling them.
    list->on_open = nullptr;
    list->on_close = nullptr;
  }
  HWND gallery = Open(L"Windows_Photo_Library_MainWnd");
  NextScan();
  Platform::DestroyWindow(gallery);
  NextScan();
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_THAT(scanner_.photo_gallery().windows(), IsEmpty());
  EXPECT_TRUE(log_.Contains("A new 'Windows_Photo_Library_MainWnd' window was opened: " +
                            Pointer(gallery)));
  EXPECT_TRUE(log_.Contains("An existing 'Windows_Photo_Library_MainWnd' window was closed: " +
                            Pointer(gallery)));
}

TEST(AppWindowListTest, SetReportsNewWindowsThenGoneOnes) {
  // Handles only compared here, never used as windows.
  std::vector<int> cells(5);
  std::vector<HWND> handles;
  for (int& cell : cells)
    handles.push_back(reinterpret_cast<HWND>(&cell));
  AppWindowList list(L"Photo_Lightweight_Viewer");
  std::vector<std::string> events;
  const auto index = [&](HWND window) {
    return std::to_string(std::find(handles.begin(), handles.end(), window) - handles.begin());
  };
  list.on_open = [&](HWND window) { events.push_back("open " + index(window)); };
  list.on_close = [&](HWND window) { events.push_back("close " + index(window)); };
  // Given 3, 0, 2, Set reports opens in ascending order 0, 2, 3 and keeps windows sorted.
  list.Set({handles[3], handles[0], handles[2]});
  EXPECT_THAT(events, ElementsAre("open 0", "open 2", "open 3"));
  EXPECT_THAT(list.windows(), ElementsAre(handles[0], handles[2], handles[3]));
  events.clear();
  list.Set({handles[4], handles[2], handles[1]});
  // Going from {0, 2, 3} to {1, 2, 4}: the new 1 and 4 are reported first, then the gone 0 and 3;
  // 2, present in both, gives no event.
  EXPECT_THAT(events, ElementsAre("open 1", "open 4", "close 0", "close 3"));
  EXPECT_THAT(list.windows(), ElementsAre(handles[1], handles[2], handles[4]));
}

}  // namespace
}  // namespace Quillbeacon
