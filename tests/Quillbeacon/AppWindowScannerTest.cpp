#include "Quillbeacon/AppWindowScanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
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

std::string Pointer(HWND window) {
  std::ostringstream text;
  text << static_cast<const void*>(window);
  return text.str();
}

class AppWindowScannerTest : public ::testing::Test {
 protected:
  AppWindowScannerTest() {
    for (const wchar_t* name : {L"Photo_Lightweight_Viewer", L"Windows_Photo_Library_MainWnd",
                                L"PHOTO_LIGHTWEIGHT_VIEWER_OTHER", L"Photos_NavigationPane"}) {
      Platform::RegisterClassW(name, 0);
    }
    for (AppWindowList* list : scanner_.lists()) {
      list->on_open = [this, list](HWND window) { events_.push_back({"open", list, window}); };
      list->on_close = [this, list](HWND window) { events_.push_back({"close", list, window}); };
    }
  }
  ~AppWindowScannerTest() override {
    for (HWND window : windows_) {
      if (Platform::IsWindow(window))
        Platform::DestroyWindow(window);
    }
  }

  HWND Open(const wchar_t* class_name, HWND parent = nullptr) {
    HWND window = Platform::CreateWindowExW(0, class_name, L"", 0, 0, 0, 800, 600, parent, nullptr);
    windows_.push_back(window);
    return window;
  }
  // The next scan, as the dispatcher's timer runs it.
  void NextScan() {
    clock_.Advance(250ms);
    Testing::PumpMessages();
  }

  struct Event {
    std::string what;
    AppWindowList* list;
    HWND window;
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
  HWND viewer = Open(L"Photo_Lightweight_Viewer");
  clock_.Advance(249ms);
  Testing::PumpMessages();
  EXPECT_THAT(events_, IsEmpty());

  clock_.Advance(1ms);
  Testing::PumpMessages();
  AppWindowList* viewers = &scanner_.photo_viewer();
  EXPECT_THAT(events_, ElementsAre(Event{"open", viewers, viewer}));
  EXPECT_THAT(viewers->windows(), ElementsAre(viewer));
  const std::string line = "A new 'Photo_Lightweight_Viewer' window was opened: " + Pointer(viewer);
  const std::vector<std::string> messages = log_.Messages();
  const auto found = std::find(messages.begin(), messages.end(), line);
  ASSERT_NE(found, messages.end());
  EXPECT_EQ(log_.Levels()[found - messages.begin()], 3);

  // A window that stays open is not reported again.
  NextScan();
  NextScan();
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(AppWindowScannerTest, WindowsOpenedBetweenScansAreReportedInAscendingHandleOrder) {
  std::vector<HWND> viewers = {Open(L"Photo_Lightweight_Viewer"), Open(L"Photo_Lightweight_Viewer"),
                               Open(L"Photo_Lightweight_Viewer")};
  HWND gallery = Open(L"Windows_Photo_Library_MainWnd");
  NextScan();
  std::sort(viewers.begin(), viewers.end(), std::less<HWND>());
  AppWindowList* viewer_list = &scanner_.photo_viewer();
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
  NextScan();
  EXPECT_THAT(events_, ElementsAre(Event{"close", &scanner_.photo_viewer(), first}));
  EXPECT_THAT(scanner_.photo_viewer().windows(), ElementsAre(second));
  EXPECT_TRUE(
      log_.Contains("An existing 'Photo_Lightweight_Viewer' window was closed: " + Pointer(first)));
}

TEST_F(AppWindowScannerTest, OnlyTopLevelWindowsOfExactlyTheClassCount) {
  HWND viewer = Open(L"Photo_Lightweight_Viewer");
  Open(L"Photo_Lightweight_Viewer", viewer);  // a child of that class
  Open(L"PHOTO_LIGHTWEIGHT_VIEWER_OTHER");
  Open(L"Photos_NavigationPane");
  NextScan();
  EXPECT_THAT(events_, ElementsAre(Event{"open", &scanner_.photo_viewer(), viewer}));
}

TEST_F(AppWindowScannerTest, WithoutFunctionsChangesAreOnlyLogged) {
  for (AppWindowList* list : scanner_.lists()) {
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
  list.Set({handles[3], handles[0], handles[2]});
  EXPECT_THAT(events, ElementsAre("open 0", "open 2", "open 3"));
  EXPECT_THAT(list.windows(), ElementsAre(handles[0], handles[2], handles[3]));
  events.clear();
  list.Set({handles[4], handles[2], handles[1]});
  EXPECT_THAT(events, ElementsAre("open 1", "open 4", "close 0", "close 3"));
  EXPECT_THAT(list.windows(), ElementsAre(handles[1], handles[2], handles[4]));
}

}  // namespace
}  // namespace Quillbeacon
