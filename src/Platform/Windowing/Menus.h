#pragma once
// Menus, in-process: a menu of the resource module (type RT_MENU, the JSON of Resources.h)
// becomes a bar whose items are its submenus; items are found by command or by position,
// removed, enabled and made the default as on Windows. A popup menu is shown by whatever
// presents menus on this desktop (a presenter, below): the notification area shows the menu of
// its icon, a test scripts the user's choice.
//
// Differences from Windows, kept small on purpose:
// - GetMenuStringW answers the text instead of filling a buffer.
// - TrackPopupMenuEx asks the presenters in place, the latest first; with none that shows the
//   popup it answers 0 with ERROR_NOT_SUPPORTED.

#include <functional>
#include <optional>
#include <string>

#include "Platform/Resources/Resources.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Platform {

struct MenuObject;
using HMENU = MenuObject*;

inline constexpr UINT MF_BYCOMMAND = 0x0000;
inline constexpr UINT MF_BYPOSITION = 0x0400;
inline constexpr UINT MF_ENABLED = 0x0000;
inline constexpr UINT MF_GRAYED = 0x0001;
inline constexpr UINT MF_DISABLED = 0x0002;
inline constexpr UINT MF_POPUP = 0x0010;
inline constexpr UINT MF_SEPARATOR = 0x0800;
inline constexpr UINT MFS_DEFAULT = 0x1000;
inline constexpr UINT TPM_RIGHTBUTTON = 0x0002;
inline constexpr UINT TPM_RETURNCMD = 0x0100;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT kNoMenuItem = 0xFFFFFFFF;

// Null with the last error: FindResourceW's errors, or ERROR_INVALID_DATA for a menu whose JSON
// is malformed.
HMENU LoadMenuW(HRESMODULE module, const ResourceId& id);
// Destroys the menu and its submenus; a submenu is taken out of its menu first.
bool DestroyMenu(HMENU menu);

// In the functions below `item` is a command, or a position with MF_BYPOSITION. A command is
// looked for in the submenus too. Failures answer false (or the value named) with the last
// error ERROR_INVALID_MENU_HANDLE for a handle that is not a live menu.
HMENU GetSubMenu(HMENU menu, int position);            // null when that item has no submenu
int GetMenuItemCount(HMENU menu);                      // -1 for a handle that is not a menu
UINT GetMenuItemID(HMENU menu, int position);          // 0 for a separator; kNoMenuItem for a
                                                       // submenu or no such item
UINT GetMenuState(HMENU menu, UINT item, UINT flags);  // MF_GRAYED, MF_DISABLED, MF_POPUP,
                                                       // MF_SEPARATOR, MFS_DEFAULT; kNoMenuItem
                                                       // for no such item
std::wstring GetMenuStringW(HMENU menu, UINT item, UINT flags);  // empty for no such item
// Takes the item out; its submenu, if any, lives on as a menu of its own.
bool RemoveMenu(HMENU menu, UINT item, UINT flags);
// MF_ENABLED, MF_GRAYED or MF_DISABLED; answers the item's former state (MF_GRAYED and
// MF_DISABLED bits), or kNoMenuItem for no such item.
UINT EnableMenuItem(HMENU menu, UINT item, UINT flags);
// One default item per menu; kNoMenuItem takes it away.
bool SetMenuDefaultItem(HMENU menu, UINT item, UINT by_position);
// The default item's command (or position when `by_position`), kNoMenuItem for none.
UINT GetMenuDefaultItem(HMENU menu, UINT by_position, UINT flags);

// Shows the popup and waits for the user. With TPM_RETURNCMD answers the command chosen, or 0
// when the user chose none; without, posts WM_COMMAND (the command in wParam) to `owner` and
// answers nonzero when a command was chosen. A choice of none leaves the last error 0.
int TrackPopupMenuEx(HMENU popup, UINT flags, int x, int y, HWND owner, const void* params);

// Shows a popup menu and answers the command the user chose, 0 for none, or nothing when this
// popup is not its to show.
using PopupMenuPresenter = std::function<std::optional<UINT>(HMENU popup, HWND owner)>;

// A presenter in place for the lifetime of the object.
class ScopedPopupMenuPresenter {
 public:
  explicit ScopedPopupMenuPresenter(PopupMenuPresenter presenter);
  ~ScopedPopupMenuPresenter();
  ScopedPopupMenuPresenter(const ScopedPopupMenuPresenter&) = delete;
  ScopedPopupMenuPresenter& operator=(const ScopedPopupMenuPresenter&) = delete;

 private:
  int id_;
};

}  // namespace Quillbeacon::Platform
