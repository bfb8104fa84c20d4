/*
 * Tests of menus loaded from JSON resources: their items, states, enabling, default items,
 * removal, destruction and popups. The fixture writes a well-formed menu 2000 and a malformed menu
 * 2001 under resources/4, loads the module, and keeps the menu bar and its first submenu. TearDown
 * destroys the bar, which also ends any submenu still in it, and then frees the module.
 * TrackPopupMenuEx hands a popup to the most recently created ScopedPopupMenuPresenter still
 * alive. When that presenter answers std::nullopt, the popup falls back to the next older one.
 */
#include "Platform/Windowing/Menus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helpers/TempFolder.h"

namespace Quillbeacon::Platform {
namespace {

using ::testing::ElementsAre;

// A module with one menu of two submenus, the second holding a submenu of its own.
class MenusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder_ / "resources" / "4");
    Testing::WriteFile(folder_ / "resources" / "4" / "2000.json", R"({"submenus": [
      {"text": "Tray", "items": [
        {"id": 3000, "text": "Sign in..."},
        {"id": 3001, "text": "Send photos...", "disabled": true},
        {"separator": true},
        {"id": 3008, "text": "Exit \u00e9"}]},
      {"text": "Edit", "items": [{"id": 4000, "text": "Copy"}]}]})");
    // The only submenu's text is a number, which LoadMenuW rejects with ERROR_INVALID_DATA.
    Testing::WriteFile(folder_ / "resources" / "4" / "2001.json", R"({"submenus": [{"text": 1}]})");
    module_ = LoadResourceModule(folder_ / "resources");
    ASSERT_NE(module_, nullptr);
    bar_ = LoadMenuW(module_, 2000);
    ASSERT_NE(bar_, nullptr);
    tray_ = GetSubMenu(bar_, 0);
    ASSERT_NE(tray_, nullptr);
  }
  void TearDown() override {
    DestroyMenu(bar_);
    FreeResourceModule(module_);
  }

  std::vector<UINT> Ids(HMENU menu) {
    std::vector<UINT> ids;
    for (int i = 0; i < GetMenuItemCount(menu); ++i)
      ids.push_back(GetMenuItemID(menu, i));
    return ids;
  }

  Testing::TempFolder folder_;
  HRESMODULE module_ = nullptr;
  HMENU bar_ = nullptr;
  HMENU tray_ = nullptr;
};

TEST_F(MenusTest, ALoadedMenuHasItsItemsAndStates) {
  EXPECT_EQ(GetMenuItemCount(bar_), 2);
  EXPECT_EQ(GetMenuItemID(bar_, 0), kNoMenuItem);  // a submenu
  EXPECT_EQ(GetMenuState(bar_, 1, MF_BYPOSITION), MF_POPUP);
  EXPECT_EQ(GetMenuStringW(bar_, 1, MF_BYPOSITION), L"Edit");
  EXPECT_THAT(Ids(tray_), ElementsAre(3000u, 3001u, 0u, 3008u));
  EXPECT_EQ(GetMenuState(tray_, 3000, MF_BYCOMMAND), 0u);
  EXPECT_EQ(GetMenuState(tray_, 3001, MF_BYCOMMAND), MF_GRAYED);
  EXPECT_EQ(GetMenuState(tray_, 2, MF_BYPOSITION), MF_SEPARATOR);
  EXPECT_EQ(GetMenuStringW(tray_, 3008, MF_BYCOMMAND), L"Exit \u00e9");
  EXPECT_EQ(GetMenuState(tray_, 3005, MF_BYCOMMAND), kNoMenuItem);
  // Position 4 is one past the tray's four items.
  EXPECT_EQ(GetMenuItemID(tray_, 4), kNoMenuItem);
  // A command is found in the submenus too.
  EXPECT_EQ(GetMenuStringW(bar_, 4000, MF_BYCOMMAND), L"Copy");
}

TEST_F(MenusTest, ItemsAreRemovedEnabledAndMadeTheDefault) {
  // EnableMenuItem answers the state before the change, so the second call sees the item already
  // enabled.
  EXPECT_EQ(EnableMenuItem(tray_, 3001, MF_BYCOMMAND | MF_ENABLED), MF_GRAYED);
  EXPECT_EQ(EnableMenuItem(tray_, 3001, MF_BYCOMMAND | MF_ENABLED), 0u);
  EXPECT_EQ(EnableMenuItem(tray_, 3005, MF_BYCOMMAND | MF_ENABLED), kNoMenuItem);
  EXPECT_EQ(GetMenuDefaultItem(tray_, 0, 0), kNoMenuItem);
  EXPECT_TRUE(SetMenuDefaultItem(tray_, 3001, 0));
  EXPECT_TRUE(SetMenuDefaultItem(tray_, 3008, 0));  // one default at a time
  EXPECT_EQ(GetMenuState(tray_, 3001, MF_BYCOMMAND), 0u);
  EXPECT_EQ(GetMenuState(tray_, 3008, MF_BYCOMMAND), MFS_DEFAULT);
  EXPECT_FALSE(SetMenuDefaultItem(tray_, 4000, 0));  // not an item of this menu
  EXPECT_EQ(GetMenuDefaultItem(tray_, 0, 0), 3008u);
  // When asked by position, the default item 3008 is reported as its position, 3.
  EXPECT_EQ(GetMenuDefaultItem(tray_, 1, 0), 3u);

  EXPECT_TRUE(RemoveMenu(tray_, 3000, MF_BYCOMMAND));
  EXPECT_TRUE(RemoveMenu(tray_, 1, MF_BYPOSITION));  // the separator, now at position 1
  EXPECT_FALSE(RemoveMenu(tray_, 3000, MF_BYCOMMAND));
  EXPECT_THAT(Ids(tray_), ElementsAre(3001u, 3008u));
  // Passing kNoMenuItem clears the default.
  EXPECT_TRUE(SetMenuDefaultItem(tray_, kNoMenuItem, 0));
  EXPECT_EQ(GetMenuDefaultItem(tray_, 0, 0), kNoMenuItem);
}

TEST_F(MenusTest, DestroyingAMenuEndsItsSubmenusButNotOnesTakenOut) {
  HMENU edit = GetSubMenu(bar_, 1);
  ASSERT_TRUE(RemoveMenu(bar_, 1, MF_BYPOSITION));
  EXPECT_TRUE(DestroyMenu(bar_));
  // Clearing bar_ keeps TearDown from destroying it a second time.
  bar_ = nullptr;
  // The tray was still in the bar, so its handle ended with it, while Edit had been removed first
  // and survives.
  EXPECT_EQ(GetMenuItemCount(tray_), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
  EXPECT_THAT(Ids(edit), ElementsAre(4000u));
  EXPECT_TRUE(DestroyMenu(edit));
  EXPECT_FALSE(DestroyMenu(edit));
}

TEST_F(MenusTest, AMenuThatIsMissingOrMalformedIsNotLoaded) {
  EXPECT_EQ(LoadMenuW(module_, 2002), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(LoadMenuW(module_, 2001), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(MenusTest, APopupGoesToTheLatestPresenterThatShowsIt) {
  EXPECT_EQ(TrackPopupMenuEx(tray_, TPM_RETURNCMD, 0, 0, nullptr, nullptr), 0);
  // With no presenter alive, a popup cannot be shown.
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  std::vector<std::string> asked;
  ScopedPopupMenuPresenter desktop([&](HMENU popup, HWND) -> std::optional<UINT> {
    asked.push_back("desktop");
    return GetMenuItemID(popup, 0);
  });
  {
    ScopedPopupMenuPresenter declines([&](HMENU, HWND) -> std::optional<UINT> {
      asked.push_back("declines");
      return std::nullopt;
    });
    // The newest presenter declines, so the older desktop presenter is asked and picks the first
    // item, 3000.
    EXPECT_EQ(TrackPopupMenuEx(tray_, TPM_RETURNCMD, 0, 0, nullptr, nullptr), 3000);
  }
  EXPECT_THAT(asked, ElementsAre("declines", "desktop"));
  {
    ScopedPopupMenuPresenter cancels([](HMENU, HWND) -> std::optional<UINT> { return 0; });
    SetLastError(ERROR_NOT_FOUND);
    // A presenter answering 0 cancels the popup: the result is 0 and the error set just before is
    // replaced by ERROR_SUCCESS.
    EXPECT_EQ(TrackPopupMenuEx(tray_, TPM_RETURNCMD, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  }

  // Without TPM_RETURNCMD the choice reaches the owner as WM_COMMAND.
  RegisterClassW(L"menu_owner", 0);
  std::vector<WPARAM> commands;
  HWND owner = CreateWindowExW(0, L"menu_owner", L"", 0, nullptr,
                               [&](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
                                 if (message == WM_COMMAND)
                                   commands.push_back(wParam);
                                 return 0;
                               });
  // The desktop presenter is still alive and picks 3000. The call returns 1 and posts the command,
  // which reaches the owner only when the queue is drained below.
  EXPECT_EQ(TrackPopupMenuEx(tray_, 0, 0, 0, owner, nullptr), 1);
  MSG message;
  while (PeekMessageW(&message))
    DispatchMessageW(&message);
  EXPECT_THAT(commands, ElementsAre(3000u));
  DestroyWindow(owner);
}

}  // namespace
}  // namespace Quillbeacon::Platform
