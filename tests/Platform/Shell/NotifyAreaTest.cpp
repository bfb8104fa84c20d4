/*
 * Exercises Shell_NotifyIconW and its icon state through a fixture window that adds icon 1 with
 * callback message WM_USER + 4. Balloons are set by NIM_MODIFY with NIF_INFO. GetNotifyIcon reads
 * back the icon's current balloon and the list of every balloon it has shown. FireNotifyIconEvent
 * plays a user event on an icon, and the window procedure keeps each message at or above WM_USER
 * in received_ for the tests to inspect.
 */
#include "Platform/Shell/NotifyArea.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {
namespace {

// One message the test window received, kept with its parameters in arrival order.
struct Received {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
};

// Converts the text to UTF-16 and copies it, terminator included, into a fixed char16_t field. The
// assertion requires room for that terminator, so a field of N units holds at most N - 1.
template <std::size_t N>
void Put(char16_t (&field)[N], const std::wstring& text) {
  const std::u16string units = ToUtf16(text);
  ASSERT_LT(units.size(), N);
  std::memcpy(field, units.c_str(), (units.size() + 1) * sizeof(char16_t));
}

class NotifyAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterClassW(L"NotifyAreaTestWindow", 0);
    window_ = CreateWindowExW(0, L"NotifyAreaTestWindow", L"", 0, nullptr,
                              [this](HWND w, UINT m, WPARAM wp, LPARAM lp) {
                                // Only messages from WM_USER up are kept, so the window's system
                                // messages stay out of received_.
                                if (m >= WM_USER)
                                  received_.push_back({m, wp, lp});
                                return DefWindowProcW(w, m, wp, lp);
                              });
    ASSERT_NE(window_, nullptr);
    record_.cbSize = kNotifyIconDataSize;
    record_.hWnd = window_;
    record_.uID = 1;
    record_.uFlags = NIF_MESSAGE;
    record_.uCallbackMessage = WM_USER + 4;
    // Every test starts with icon 1 already added; RefusesWhatWindowsRefuses relies on this for
    // its ERROR_ALREADY_EXISTS.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &record_));
  }
  void TearDown() override { DestroyWindow(window_); }

  void ShowBalloon(const std::wstring& title, const std::wstring& text, DWORD flags) {
    NOTIFYICONDATAW balloon;
    balloon.cbSize = kNotifyIconDataSize;
    balloon.hWnd = window_;
    balloon.uID = 1;
    balloon.uFlags = NIF_INFO;
    balloon.uTimeout = 10000;
    balloon.dwInfoFlags = flags;
    // The handle value 1000 is only compared, never used as an icon, so the area must store it as
    // given.
    balloon.hBalloonIcon = reinterpret_cast<HICON>(std::uintptr_t{1000});
    Put(balloon.szInfoTitle, title);
    Put(balloon.szInfo, text);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &balloon));
  }

  NotificationArea area_;
  HWND window_ = nullptr;
  NOTIFYICONDATAW record_;
  std::vector<Received> received_;
};

TEST_F(NotifyAreaTest, ShowsBalloonsAndKeepsEachOne) {
  // After two balloons in a row, balloon holds the later one, and balloons keeps both in the order
  // shown.
  ShowBalloon(L"Photo too big", L"\"beach.jpg\" is larger than 20 MB.",
              NIIF_USER | NIIF_LARGE_ICON);
  ShowBalloon(L"Updates", L"New plug-ins are ready.", NIIF_INFO);
  const auto icon = GetNotifyIcon(window_, 1);
  ASSERT_TRUE(icon && icon->balloon);
  EXPECT_EQ(icon->balloon->title, L"Updates");
  EXPECT_EQ(icon->balloon->text, L"New plug-ins are ready.");
  EXPECT_EQ(icon->balloon->timeout, 10000u);
  EXPECT_EQ(icon->balloon->info_flags, NIIF_INFO);
  ASSERT_EQ(icon->balloons.size(), 2u);
  EXPECT_EQ(icon->balloons[0].title, L"Photo too big");
  EXPECT_EQ(icon->balloons[0].icon, reinterpret_cast<HICON>(std::uintptr_t{1000}));

  // An empty text takes the balloon away.
  ShowBalloon(L"", L"", NIIF_NONE);
  EXPECT_FALSE(GetNotifyIcon(window_, 1)->balloon.has_value());
  EXPECT_EQ(GetNotifyIcon(window_, 1)->balloons.size(), 2u);
}

TEST_F(NotifyAreaTest, EventsReachTheWindowAsItsCallbackMessage) {
  ShowBalloon(L"Sent", L"3 photos sent.", NIIF_INFO);
  ASSERT_TRUE(FireNotifyIconEvent(window_, 1, NIN_BALLOONUSERCLICK));
  ASSERT_TRUE(FireNotifyIconEvent(window_, 1, WM_CONTEXTMENU));
  ASSERT_EQ(received_.size(), 2u);
  // Before any version is set, wParam carries the icon id (1) and lParam the bare event.
  EXPECT_EQ(received_[0].message, WM_USER + 4);
  EXPECT_EQ(received_[0].wparam, 1u);
  EXPECT_EQ(received_[0].lparam, static_cast<LPARAM>(NIN_BALLOONUSERCLICK));
  EXPECT_EQ(received_[1].lparam, static_cast<LPARAM>(WM_CONTEXTMENU));
  // The balloon click must have taken the balloon away.
  EXPECT_FALSE(GetNotifyIcon(window_, 1)->balloon.has_value());

  // From version 4 on the icon id and the point travel along.
  record_.uVersion = NOTIFYICON_VERSION_4;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_SETVERSION, &record_));
  ASSERT_TRUE(FireNotifyIconEvent(window_, 1, WM_LBUTTONUP, {300, 200}));
  // Under version 4, lParam puts the event in its low word and the icon id in its high word.
  // wParam packs the point as x | y << 16, so 300 | 200 << 16 is 0x00C8012C.
  EXPECT_EQ(received_.back().lparam, static_cast<LPARAM>(WM_LBUTTONUP | 1 << 16));
  EXPECT_EQ(received_.back().wparam, static_cast<WPARAM>(300 | 200 << 16));

  // An event for icon 2, which was never added, is refused.
  EXPECT_FALSE(FireNotifyIconEvent(window_, 2, WM_LBUTTONUP));
}

TEST_F(NotifyAreaTest, ARestartedAreaHasLostItsIconsAndSaysSo) {
  // While the area is stopped, calls fail with ERROR_TIMEOUT. Once it runs again, icon 1 is gone
  // and the window's last message is the registered "TaskbarCreated" message.
  SetNotificationAreaRunning(false);
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &record_));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  SetNotificationAreaRunning(true);
  EXPECT_FALSE(GetNotifyIcon(window_, 1).has_value());
  ASSERT_FALSE(received_.empty());
  EXPECT_EQ(received_.back().message, RegisterWindowMessageW(L"TaskbarCreated"));
}

TEST_F(NotifyAreaTest, RefusesWhatWindowsRefuses) {
  // Icon 1 is already there from SetUp.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &record_));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  NOTIFYICONDATAW other = record_;
  other.uID = 7;
  // Id 7 was never added, so there is nothing to delete.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &other));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  // 9 is not one of the NIM_ messages.
  EXPECT_FALSE(Shell_NotifyIconW(9, &record_));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  other.hWnd = nullptr;
  // A record without a window cannot be added.
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &other));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

}  // namespace
}  // namespace Quillbeacon::Platform
