#include "LibWin32/ShellNotifyIcon.h"

#include <gtest/gtest.h>

#include "Helpers/LogCapture.h"
#include "LibCommon/Unicode.h"

namespace Quillbeacon {
namespace {

using namespace Platform;

HICON Icon(std::uintptr_t id) {
  return reinterpret_cast<HICON>(id);
}

class ShellNotifyIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterClassW(L"NotifyIconTestWindow", 0);
    window_ = CreateWindowExW(
        0, L"NotifyIconTestWindow", L"", 0, nullptr,
        [](HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); });
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { DestroyWindow(window_); }

  NotifyIconCall LastCall() {
    const auto calls = GetNotifyIconCalls();
    return calls.empty() ? NotifyIconCall() : calls.back();
  }

  Testing::LogCapture log_;
  NotificationArea area_;
  HWND window_ = nullptr;
};

TEST_F(ShellNotifyIconTest, SendsOnlyWhatChanged) {
  ShellNotifyIcon icon(window_, 1);
  icon.SetCallbackMessage(0x404);
  icon.SetIcon(Icon(1001));
  icon.SetTip(L"Signed out");
  icon.Add();
  EXPECT_EQ(LastCall().message, NIM_ADD);
  EXPECT_EQ(LastCall().flags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  const auto shown = GetNotifyIcon(window_, 1);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->callback_message, 0x404u);
  EXPECT_EQ(shown->icon, Icon(1001));
  EXPECT_EQ(shown->tip, L"Signed out");

  // The same icon and message again change nothing; a tip always counts as a change.
  icon.SetIcon(Icon(1001));
  icon.SetCallbackMessage(0x404);
  icon.Modify();
  EXPECT_EQ(LastCall().flags, 0u);
  icon.SetIcon(Icon(1002));
  icon.SetIcon(Icon(1002));
  icon.SetTip(L"Signed out");
  icon.Modify();
  EXPECT_EQ(LastCall().message, NIM_MODIFY);
  EXPECT_EQ(LastCall().flags, NIF_ICON | NIF_TIP);
  EXPECT_EQ(GetNotifyIcon(window_, 1)->icon, Icon(1002));
}

TEST_F(ShellNotifyIconTest, CutsTheTipAt127Utf16Units) {
  const std::wstring a127(127, L'a');
  const std::wstring smile = L"\U0001F600";  // two UTF-16 units
  struct Case {
    std::wstring tip;
    std::wstring shown;
  };
  const Case cases[] = {
      {std::wstring(200, L'a'), a127},
      {a127, a127},
      {L"Uploading 3 photos", L"Uploading 3 photos"},
      {L"", L""},
      // 126 units and a pair: the pair does not fit and is not split.
      {std::wstring(126, L'a') + smile, std::wstring(126, L'a')},
      {std::wstring(125, L'a') + smile + L"b", std::wstring(125, L'a') + smile},
      {std::wstring(60, L'a') + std::wstring(40, L'\U0001F600'),
       std::wstring(60, L'a') + std::wstring(33, L'\U0001F600')},
  };
  ShellNotifyIcon icon(window_, 1);
  icon.Add();
  for (const Case& c : cases) {
    icon.SetTip(c.tip);
    icon.Modify();
    EXPECT_EQ(GetNotifyIcon(window_, 1)->tip, c.shown) << ToUtf8(c.tip);
    EXPECT_LE(Utf16Length(GetNotifyIcon(window_, 1)->tip), 127u);
  }
}

TEST_F(ShellNotifyIconTest, AFailedNotificationStillClearsTheChanges) {
  ShellNotifyIcon icon(window_, 1);
  icon.SetTip(L"Offline");
  try {
    icon.Modify();  // not added yet
    ADD_FAILURE() << "modified an icon that is not there";
  } catch (const WindowsError& error) {
    EXPECT_STREQ(error.what(), "Shell_NotifyIcon");
    EXPECT_EQ(error.code(), static_cast<std::int32_t>(ERROR_NOT_FOUND));
  }
  EXPECT_EQ(LastCall().flags, NIF_TIP);
  icon.Add();
  EXPECT_EQ(LastCall().flags, 0u);
  EXPECT_EQ(GetNotifyIcon(window_, 1)->tip, L"");
}

TEST_F(ShellNotifyIconTest, SetVersionLeavesTheRecordAsItWas) {
  ShellNotifyIcon icon(window_, 1);
  icon.Add();
  icon.SetTip(L"Signing in");
  icon.SetVersion(NOTIFYICON_VERSION);
  EXPECT_EQ(LastCall().message, NIM_SETVERSION);
  EXPECT_EQ(LastCall().version, NOTIFYICON_VERSION);
  EXPECT_EQ(GetNotifyIcon(window_, 1)->version, NOTIFYICON_VERSION);
  // The pending tip is still pending, and the record's version still 0.
  icon.Modify();
  EXPECT_EQ(LastCall().flags, NIF_TIP);
  EXPECT_EQ(LastCall().version, 0u);
  EXPECT_EQ(GetNotifyIcon(window_, 1)->tip, L"Signing in");

  EXPECT_THROW(icon.SetVersion(9), WindowsError);
}

TEST_F(ShellNotifyIconTest, FocusAndDelete) {
  ShellNotifyIcon icon(window_, 1);
  icon.Add();
  icon.SetFocus();
  EXPECT_EQ(GetNotifyIcon(window_, 1)->focus_count, 1u);
  icon.Delete();
  EXPECT_FALSE(GetNotifyIcon(window_, 1).has_value());
  EXPECT_FALSE(log_.Contains("Couldn't delete the notification icon"));

  // Deleting again fails, which is only logged.
  icon.Delete();
  EXPECT_TRUE(log_.Contains("Couldn't delete the notification icon because '"));
  EXPECT_EQ(log_.Levels().back(), 2);
}

TEST_F(ShellNotifyIconTest, FailsWhileTheNotificationAreaIsAway) {
  ShellNotifyIcon icon(window_, 1);
  SetNotificationAreaRunning(false);
  try {
    icon.Add();
    ADD_FAILURE() << "added without a notification area";
  } catch (const WindowsError& error) {
    EXPECT_EQ(error.code(), static_cast<std::int32_t>(ERROR_TIMEOUT));
  }
  SetNotificationAreaRunning(true);
  icon.Add();
  EXPECT_TRUE(GetNotifyIcon(window_, 1).has_value());
}

}  // namespace
}  // namespace Quillbeacon
