/*
 * Keeps menus as trees of MenuObject: each menu owns its items, and each item owns its submenu
 * through a unique_ptr that has a back pointer to the parent. A process-wide registry, under one
 * mutex, records every live handle (a bar and all its submenus) and the popup presenters in the
 * order they were put in place. Each public call takes that lock and checks its handle through
 * Live before touching a tree. LoadMenuW builds a tree from the resource's JSON and registers it,
 * and DestroyMenu and RemoveMenu unlink parts of it. TrackPopupMenuEx copies the presenters out of
 * the registry and asks them outside the lock.
 */
#include "Platform/Windowing/Menus.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "LibCommon/Unicode.h"

namespace Quillbeacon::Platform {

// One entry of a menu: a command, a separator, or a popup when submenu is set.
struct MenuItem {
  UINT id = 0;
  std::wstring text;
  UINT state = 0;  // MF_GRAYED, MF_DISABLED, MFS_DEFAULT
  bool separator = false;
  std::unique_ptr<MenuObject> submenu;
};

// A root menu is owned by its handle and deleted by DestroyMenu. A submenu is owned by its
// parent's item, and `parent` points back to that menu; it is null for a root.
struct MenuObject {
  std::vector<MenuItem> items;
  MenuObject* parent = nullptr;
};

namespace {

// The only bits EnableMenuItem replaces; MFS_DEFAULT is left alone.
constexpr UINT kEnableBits = MF_GRAYED | MF_DISABLED;

struct Menus {
  std::mutex lock;
  // Every menu reachable from a valid handle. A pointer not in this set is rejected even if it
  // once was a menu.
  std::set<HMENU> live;
  std::vector<std::pair<int, PopupMenuPresenter>> presenters;
  // Grows by one per presenter, so each scope removes only its own entry.
  int next_presenter = 1;
};

Menus& GetMenus() {
  static auto* menus = new Menus;
  return *menus;
}

// The live menu, or null with ERROR_INVALID_MENU_HANDLE. Caller holds the lock.
MenuObject* Live(Menus& menus, HMENU menu) {
  if (!menus.live.contains(menu)) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return nullptr;
  }
  return menu;
}

// Takes the menu and everything below it out of the live set without freeing anything; the caller
// frees through ownership.
void Forget(Menus& menus, MenuObject* menu) {
  menus.live.erase(menu);
  for (MenuItem& item : menu->items) {
    if (item.submenu)
      Forget(menus, item.submenu.get());
  }
}

struct Found {
  MenuObject* menu = nullptr;
  std::size_t index = 0;
};

// The item by position, or by command in the menu and then its submenus.
Found FindItem(MenuObject* menu, UINT item, UINT flags) {
  // A position is checked against this menu only, and submenus are not searched.
  if (flags & MF_BYPOSITION)
    return item < menu->items.size() ? Found{menu, item} : Found{};
  // This menu's items are searched before any submenu, and submenus are then searched depth-first
  // in item order. Separators and popup items never match a command.
  for (std::size_t i = 0; i < menu->items.size(); ++i) {
    if (!menu->items[i].separator && !menu->items[i].submenu && menu->items[i].id == item)
      return {menu, i};
  }
  for (MenuItem& candidate : menu->items) {
    if (candidate.submenu) {
      if (Found found = FindItem(candidate.submenu.get(), item, flags); found.menu)
        return found;
    }
  }
  return {};
}

// The live menu's item, or nothing (the last error set). Caller holds the lock.
MenuItem* LiveItem(Menus& menus, HMENU menu, UINT item, UINT flags) {
  MenuObject* object = Live(menus, menu);
  if (object == nullptr)
    return nullptr;
  // The item may lie in a submenu, and the pointer into that submenu's items vector is good only
  // while the lock is held.
  const Found found = FindItem(object, item, flags);
  if (found.menu == nullptr) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  return &found.menu->items[found.index];
}

// Items need "id" and "text" unless they are separators. A missing key makes at() throw, which
// LoadMenuW reports as ERROR_INVALID_DATA. Items are never given submenus here.
std::unique_ptr<MenuObject> ParseSubmenu(const nlohmann::json& submenu) {
  auto menu = std::make_unique<MenuObject>();
  for (const nlohmann::json& entry : submenu.at("items")) {
    MenuItem& item = menu->items.emplace_back();
    if (entry.value("separator", false)) {
      item.separator = true;
      continue;
    }
    item.id = entry.at("id").get<UINT>();
    item.text = FromUtf8(entry.at("text").get<std::string>());
    if (entry.value("disabled", false))
      item.state = MF_GRAYED;
  }
  return menu;
}

// Sets the parent links that parsing leaves null. Without them, DestroyMenu would treat a submenu
// as a root and delete it while its parent still owns it.
void Register(Menus& menus, MenuObject* menu) {
  menus.live.insert(menu);
  for (MenuItem& item : menu->items) {
    if (item.submenu) {
      item.submenu->parent = menu;
      Register(menus, item.submenu.get());
    }
  }
}

}  // namespace

HMENU LoadMenuW(HRESMODULE module, const ResourceId& id) {
  const HRSRC resource = FindResourceW(module, id, RT_MENU);
  if (resource == nullptr)
    return nullptr;
  const HGLOBAL data = LoadResource(module, resource);
  const void* bytes = data == nullptr ? nullptr : LockResource(data);
  if (bytes == nullptr)
    return nullptr;
  // Owned here until registered, so a parse failure frees the whole tree.
  auto bar = std::make_unique<MenuObject>();
  try {
    const auto json = nlohmann::json::parse(
        std::string_view(static_cast<const char*>(bytes), SizeofResource(module, resource)));
    for (const nlohmann::json& submenu : json.at("submenus")) {
      MenuItem& item = bar->items.emplace_back();
      item.text = FromUtf8(submenu.at("text").get<std::string>());
      item.submenu = ParseSubmenu(submenu);
    }
  } catch (const std::exception&) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // The lock is taken only after parsing.
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  Register(menus, bar.get());
  return bar.release();
}

bool DestroyMenu(HMENU menu) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  if (Live(menus, menu) == nullptr)
    return false;
  // The live set is cleaned before freeing, so no freed pointer stays registered.
  Forget(menus, menu);
  // Resetting the parent's unique_ptr frees the submenu and its own submenus. The item that held
  // it stays in the parent, with no submenu.
  if (MenuObject* parent = menu->parent) {
    for (MenuItem& item : parent->items) {
      if (item.submenu.get() == menu)
        item.submenu.reset();
    }
  } else {
    delete menu;
  }
  return true;
}

HMENU GetSubMenu(HMENU menu, int position) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  // A negative position becomes a huge unsigned index, which fails FindItem's bounds check: -1
  // becomes 0xFFFFFFFF and gives ERROR_NOT_FOUND.
  MenuItem* item = LiveItem(menus, menu, static_cast<UINT>(position), MF_BYPOSITION);
  return item == nullptr ? nullptr : item->submenu.get();
}

int GetMenuItemCount(HMENU menu) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  MenuObject* object = Live(menus, menu);
  return object == nullptr ? -1 : static_cast<int>(object->items.size());
}

UINT GetMenuItemID(HMENU menu, int position) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  MenuItem* item = LiveItem(menus, menu, static_cast<UINT>(position), MF_BYPOSITION);
  if (item == nullptr || item->submenu)
    return kNoMenuItem;
  return item->separator ? 0 : item->id;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  MenuItem* found = LiveItem(menus, menu, item, flags);
  if (found == nullptr)
    return kNoMenuItem;
  // Example: a grayed popup item gives MF_GRAYED | MF_POPUP, which is 0x0011.
  return found->state | (found->submenu ? MF_POPUP : 0) | (found->separator ? MF_SEPARATOR : 0);
}

std::wstring GetMenuStringW(HMENU menu, UINT item, UINT flags) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  MenuItem* found = LiveItem(menus, menu, item, flags);
  return found == nullptr ? std::wstring() : found->text;
}

bool RemoveMenu(HMENU menu, UINT item, UINT flags) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  MenuObject* object = Live(menus, menu);
  if (object == nullptr)
    return false;
  const Found found = FindItem(object, item, flags);
  if (found.menu == nullptr) {
    SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  // Searched by command, the owning menu may be a submenu of `menu`.
  auto removed = found.menu->items.begin() + static_cast<std::ptrdiff_t>(found.index);
  if (removed->submenu) {
    removed->submenu->parent = nullptr;
    // release keeps the submenu alive and in the live set as a root, so DestroyMenu on its handle
    // now deletes it.
    removed->submenu.release();  // still live: its handle now owns it
  }
  found.menu->items.erase(removed);
  return true;
}

UINT EnableMenuItem(HMENU menu, UINT item, UINT flags) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  MenuItem* found = LiveItem(menus, menu, item, flags);
  if (found == nullptr)
    return kNoMenuItem;
  const UINT former = found->state & kEnableBits;
  // Only the enable bits of `flags` are copied, so MF_BYPOSITION never enters the state. Example:
  // MF_GRAYED|MFS_DEFAULT with MF_DISABLED answers MF_GRAYED and leaves MF_DISABLED|MFS_DEFAULT.
  found->state = (found->state & ~kEnableBits) | (flags & kEnableBits);
  return former;
}

bool SetMenuDefaultItem(HMENU menu, UINT item, UINT by_position) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  MenuObject* object = Live(menus, menu);
  if (object == nullptr)
    return false;
  // An index equal to the size matches no item, so kNoMenuItem clears the default everywhere.
  std::size_t index = object->items.size();
  if (item != kNoMenuItem) {
    const Found found = FindItem(object, item, by_position ? MF_BYPOSITION : MF_BYCOMMAND);
    // A command found only in a submenu is refused.
    if (found.menu != object) {  // the default is an item of this menu itself
      SetLastError(ERROR_NOT_FOUND);
      return false;
    }
    index = found.index;
  }
  for (std::size_t i = 0; i < object->items.size(); ++i) {
    UINT& state = object->items[i].state;
    state = i == index ? (state | MFS_DEFAULT) : (state & ~MFS_DEFAULT);
  }
  return true;
}

UINT GetMenuDefaultItem(HMENU menu, UINT by_position, UINT /*flags*/) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  MenuObject* object = Live(menus, menu);
  if (object == nullptr)
    return kNoMenuItem;
  // The first item marked default is answered; `flags` is not used.
  for (std::size_t i = 0; i < object->items.size(); ++i) {
    if (object->items[i].state & MFS_DEFAULT)
      return by_position ? static_cast<UINT>(i) : object->items[i].id;
  }
  return kNoMenuItem;
}

int TrackPopupMenuEx(HMENU popup, UINT flags, int /*x*/, int /*y*/, HWND owner,
                     const void* /*params*/) {
  std::vector<PopupMenuPresenter> presenters;
  {
    Menus& menus = GetMenus();
    std::lock_guard lock(menus.lock);
    if (Live(menus, popup) == nullptr)
      return 0;
    // Copied newest first, so the presenter put in place last is asked first.
    for (auto it = menus.presenters.rbegin(); it != menus.presenters.rend(); ++it)
      presenters.push_back(it->second);
  }
  // Outside the lock: a presenter waits for the user, and the menu calls above take it.
  for (const PopupMenuPresenter& presenter : presenters) {
    const std::optional<UINT> chosen = presenter(popup, owner);
    // A presenter that answers nothing passes the popup on, and the first one that answers a value
    // decides.
    if (!chosen)
      continue;
    // Cleared so that a choice of none (0) can be told apart from a failure.
    SetLastError(ERROR_SUCCESS);
    if (flags & TPM_RETURNCMD)
      return static_cast<int>(*chosen);
    // Without TPM_RETURNCMD, a choice of none posts nothing.
    if (*chosen == 0)
      return 0;
    PostMessageW(owner, WM_COMMAND, *chosen, 0);
    return 1;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

ScopedPopupMenuPresenter::ScopedPopupMenuPresenter(PopupMenuPresenter presenter) {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  id_ = menus.next_presenter++;
  menus.presenters.emplace_back(id_, std::move(presenter));
}

ScopedPopupMenuPresenter::~ScopedPopupMenuPresenter() {
  Menus& menus = GetMenus();
  std::lock_guard lock(menus.lock);
  // Removed by id rather than by position, so scopes may end in any order.
  std::erase_if(menus.presenters, [&](const auto& entry) { return entry.first == id_; });
}

}  // namespace Quillbeacon::Platform
