// Shell_NotifyIconW on the desktop's area: what the icon's record becomes on the session bus.

#include "Platform/Shell/SessionNotifyArea.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Helpers/BoundedWait.h"
#include "Helpers/DbusDaemon.h"
#include "Helpers/FakeDesktop.h"
#include "Helpers/LogCapture.h"
#include "Helpers/MessagePump.h"
#include "Helpers/TempFolder.h"
#include "Platform/Windowing/Menus.h"

namespace Quillbeacon::Platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Testing::FakeDesktop;
using Testing::PumpUntil;

// The callback message every icon record asks for; the window procedure matches on it.
constexpr UINT kCallback = WM_USER + 4;

class SessionNotifyAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterClassW(L"area_test_window", 0);
    // The procedure records every callback as its (wParam, lParam) pair. On a context-menu event
    // while popup_ is set, it tracks that popup with TPM_RETURNCMD, so the command chosen through
    // the host, or 0 for none, lands in chosen_.
    window_ = CreateWindowExW(
        0, L"area_test_window", L"", 0, nullptr,
        [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
          if (message == kCallback)
            events_.push_back({wParam, lParam});
          if (message == kCallback && lParam == WM_CONTEXTMENU && popup_)
            chosen_.push_back(TrackPopupMenuEx(popup_, TPM_RETURNCMD, 0, 0, window_, nullptr));
          return 0;
        });
    // The area asks the bus for the watcher when it starts; made before, it would learn of it
    // only from a signal it may not have read yet when the test adds its icon.
    Await(desktop_.StartWatcher());
    // area_ is optional so that it is built only after the watcher is up.
    area_.emplace(bus_.address());
  }
  void TearDown() override { DestroyWindow(window_); }

  template <typename T>
  T Await(std::future<T> answer) {
    // Messages on this thread are pumped while waiting, since the answer can need the window or
    // the area to handle them. A false result from PumpUntil fails the expectation.
    EXPECT_TRUE(PumpUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    return answer.get();
  }
  // Builds a record for an icon of the fixture window with the given id and flags, reporting its
  // events as kCallback.
  NOTIFYICONDATAW Record(UINT id, UINT flags = NIF_MESSAGE) {
    NOTIFYICONDATAW data;
    data.cbSize = kNotifyIconDataSize;
    data.hWnd = window_;
    data.uID = id;
    data.uFlags = flags;
    data.uCallbackMessage = kCallback;
    return data;
  }

  Testing::TempEnvironment environment_;
  Testing::LogCapture log_;
  Testing::DbusDaemon bus_;
  FakeDesktop desktop_{bus_.address()};
  std::optional<SessionNotifyArea> area_;
  HWND window_ = nullptr;
  HMENU popup_ = nullptr;
  std::vector<std::pair<WPARAM, LPARAM>> events_;
  std::vector<int> chosen_;
};

TEST_F(SessionNotifyAreaTest, OneIconOnItsOwnThread) {
  // A second id is refused with ERROR_NOT_SUPPORTED, so the area holds one icon at a time.
  const NOTIFYICONDATAW first = Record(1);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &first));
  struct Row {
    const char* what;
    DWORD message;
    NOTIFYICONDATAW data;
    DWORD error;
  };
  NOTIFYICONDATAW bad_version = first;
  bad_version.uVersion = 9;
  NOTIFYICONDATAW gone = first;
  gone.hWnd = nullptr;
  const Row rows[] = {
      {"the same icon again", NIM_ADD, first, ERROR_ALREADY_EXISTS},
      {"a second icon", NIM_ADD, Record(2), ERROR_NOT_SUPPORTED},
      {"an icon that is not there", NIM_MODIFY, Record(2), ERROR_NOT_FOUND},
      {"an unknown version", NIM_SETVERSION, bad_version, ERROR_INVALID_PARAMETER},
      {"an unknown message", 7, first, ERROR_INVALID_PARAMETER},
      {"a window that is gone", NIM_MODIFY, gone, ERROR_INVALID_WINDOW_HANDLE},
  };
  for (const Row& row : rows) {
    // Clearing the error first shows that each refusal sets its own error rather than leaving an
    // earlier one.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(Shell_NotifyIconW(row.message, &row.data)) << row.what;
    EXPECT_EQ(GetLastError(), row.error) << row.what;
  }
  bool modified = true;
  DWORD error = 0;
  // The call comes from a thread other than the one that added the icon, and must fail with
  // ERROR_ACCESS_DENIED.
  std::thread other([&] {
    modified = Shell_NotifyIconW(NIM_MODIFY, &first);
    error = GetLastError();
  });
  Testing::Join(other, "a call from another thread");
  EXPECT_FALSE(modified);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_SETFOCUS, &first));
  EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &first));
  // Only one registration reached the fake desktop, so neither the refused calls nor the other
  // thread registered anything.
  EXPECT_EQ(desktop_.registrations().size(), 1u);
}

TEST_F(SessionNotifyAreaTest, EventsTakeTheFormOfTheIconsVersion) {
  NOTIFYICONDATAW data = Record(7);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  // Activating at (10, 20) before any version gives wParam 7, the icon id, and lParam NIN_SELECT.
  // After version 4, wParam becomes 10 | 20 << 16, which is 0x0014000A, and lParam NIN_SELECT | 7
  // << 16.
  Await(desktop_.Activate(10, 20));
  EXPECT_TRUE(PumpUntil([&] { return events_.size() == 1; }));
  data.uVersion = NOTIFYICON_VERSION_4;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_SETVERSION, &data));
  Await(desktop_.Activate(10, 20));
  EXPECT_TRUE(PumpUntil([&] { return events_.size() == 2; }));
  EXPECT_THAT(events_, ElementsAre(std::pair<WPARAM, LPARAM>(7, NIN_SELECT),
                                   std::pair<WPARAM, LPARAM>(10 | 20 << 16, NIN_SELECT | 7 << 16)));
}

TEST_F(SessionNotifyAreaTest, AHiddenIconIsPassive) {
  NOTIFYICONDATAW data = Record(1);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
  // A new icon reads as "Active" on the bus.
  EXPECT_EQ(Await(desktop_.ReadItem()).status, "Active");
  // Setting the hidden bit through NIF_STATE, with the same bit in the mask, must turn the icon
  // "Passive".
  data.uFlags = NIF_STATE;
  data.dwState = 1;  // NIS_HIDDEN
  data.dwStateMask = 1;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
  EXPECT_EQ(Await(desktop_.ReadItem()).status, "Passive");
  // The NewStatus signal can arrive after the property read, so the pump waits for it separately.
  EXPECT_TRUE(PumpUntil([&] {
    const auto signals = desktop_.item_signals();
    return std::find(signals.begin(), signals.end(), "NewStatus") != signals.end();
  }));
}

// The popup the window tracks is the host's menu, with Windows' mnemonics as dbusmenu writes
// them; the menu's answer is the entry clicked.
TEST_F(SessionNotifyAreaTest, ThePopupTrackedIsTheHostsMenu) {
  Testing::TempFolder folder;
  std::filesystem::create_directories(folder / "resources" / "4");
  // The menu resource has one submenu holding entry 10, a separator, entry 11 disabled, and entry
  // 12. For example, "&Open && go\tCtrl+O" must become "_Open & go": the single & turns into the _
  // mnemonic, && into a literal &, and the tab with its accelerator is dropped.
  Testing::WriteFile(folder / "resources" / "4" / "1.json", R"({"submenus": [{"text": "x",
    "items": [{"id": 10, "text": "&Open && go\tCtrl+O"}, {"separator": true},
              {"id": 11, "text": "snake_case \u00e9t\u00e9", "disabled": true},
              {"id": 12, "text": "\u590f"}]}]})");
  HRESMODULE module = LoadResourceModule(folder / "resources");
  HMENU menu = LoadMenuW(module, 1);
  popup_ = GetSubMenu(menu, 0);
  const NOTIFYICONDATAW data = Record(1);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));

  // Opening the host's menu with entry 12's label makes the tracked popup return 12.
  const auto entries = Await(desktop_.OpenMenu("\u590f"));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, 10);
  EXPECT_EQ(entries[0].label, "_Open & go");
  EXPECT_TRUE(entries[1].separator);
  // The underscore already in "snake_case" is doubled so it is not read as a mnemonic.
  EXPECT_EQ(entries[2].label, "snake__case \u00e9t\u00e9");
  EXPECT_FALSE(entries[2].enabled);
  EXPECT_THAT(chosen_, ElementsAre(12));

  // An empty label picks nothing, so the popup returns 0.
  Await(desktop_.OpenMenu(""));
  EXPECT_THAT(chosen_, ElementsAre(12, 0));
  // A disabled entry the host lets the user click chooses nothing.
  Await(desktop_.OpenMenu("snake__case \u00e9t\u00e9"));
  EXPECT_THAT(chosen_, ElementsAre(12, 0, 0));
  // The menu is freed before the module it was loaded from.
  DestroyMenu(menu);
  FreeResourceModule(module);
}

}  // namespace
}  // namespace Quillbeacon::Platform
