#pragma once
// The desktop's notification area, on the session D-Bus (sd-bus). While it exists it takes
// Shell_NotifyIconW's calls in place of the in-process model (NotifyArea.h):
//
// - An icon is an org.kde.StatusNotifierItem at /StatusNotifierItem under a bus name of its own
//   ("org.kde.StatusNotifierItem-<pid>-<n>"), registered with the org.kde.StatusNotifierWatcher.
//   That protocol is what the trays of KDE Plasma, GNOME (with the AppIndicator extension),
//   XFCE, Cinnamon, MATE, Budgie, LXQt and waybar show. NIM_ADD fails with ERROR_TIMEOUT when
//   there is no watcher (or no session bus): the area is away, as the model's is. One icon at a
//   time: an add for another window or id fails with ERROR_NOT_SUPPORTED.
// - The watcher appearing is the taskbar being created: every window that has used the area gets
//   the registered message "TaskbarCreated", and adds its icon again (a new watcher knows none).
//   While no watcher (or no bus) is there, an icon that was added keeps taking changes, shown by
//   no host, so that its window's updates do not fail. NIM_DELETE gives the bus name up, which
//   takes the item off the hosts.
// - The session bus lost is connected again after kReconnectDelay, each try that fails doubling
//   the wait up to kLongestReconnectDelay; once it is back the windows hear of the taskbar, as
//   when the watcher appears.
// - Signals are taken only from whom they speak for: the watcher's coming and going from the bus
//   itself (org.freedesktop.DBus), a notification's events from the server that showed it.
// - The icon is the item's IconPixmap (the HICON's images, Icons.h), the tip its ToolTip's
//   title, NIS_HIDDEN its Status "Passive" (else "Active").
// - Events reach the window as its callback message, posted (never sent), in the form of the
//   icon's version: a click (Activate) as NIN_SELECT, the host opening the item's menu
//   (com.canonical.dbusmenu at /MenuBar: AboutToShow or the "opened" event of its root) as
//   WM_CONTEXTMENU. The popup the window then tracks with TrackPopupMenuEx (the window as its
//   owner) becomes the menu's layout, and TrackPopupMenuEx waits, running the thread's messages,
//   until the host reports an item "clicked" (its command is the answer), or the menu "closed"
//   or opened again (AboutToShow: a tray may close a menu on Escape and say nothing) (0), as
//   Windows' menu loop would; a new opening then gets a new popup, for the window's state then.
//   A host that reads the layout outside an opening gets it built afresh the same way, told of
//   it (LayoutUpdated) when it changed. A click the host reports while no popup is tracked opens
//   one first and answers that item when the new popup has it, enabled. GetGroupProperties
//   answers each item once, however often it is asked for.
// - A balloon (NIF_INFO) is a desktop notification (org.freedesktop.Notifications) replacing
//   the icon's previous one, with a default action: invoking it is NIN_BALLOONUSERCLICK, its
//   expiry or dismissal NIN_BALLOONTIMEOUT. Its text is escaped where the server reads markup,
//   so a file name cannot become a link or an image. An empty text closes the notification.
//   The calls go out without waiting: their answers come through the loop, one balloon's call at
//   a time (the answer gives the id the next one replaces), the server's capabilities asked once
//   before its first notification.
// - NIM_SETFOCUS does nothing; NIM_SETVERSION takes 0, 3 or 4.
//
// Everything runs on the thread that made the area: the bus connection is one file descriptor
// served by that thread's message loop (Windowing.h's watches), with no thread of its own. Calls
// from other threads fail with ERROR_ACCESS_DENIED. Calls on the bus are bounded by
// kBusCallTimeout; the absence of the bus or of a watcher is logged once, not at every add.
// Without a bus at the start the area stays away for good.

#include <chrono>
#include <memory>
#include <string>

#include "Platform/Shell/NotifyArea.h"

namespace Quillbeacon::Platform {

inline constexpr std::chrono::milliseconds kBusCallTimeout{5000};
inline constexpr std::chrono::milliseconds kReconnectDelay{1000};
inline constexpr std::chrono::milliseconds kLongestReconnectDelay{60000};

class SessionNotifyArea final : public NotifyAreaBackEnd {
 public:
  // Connects to the bus at `address` (a D-Bus address), or to the session bus when empty, and
  // puts itself in place of the model for its lifetime. Without a bus the area stays away.
  explicit SessionNotifyArea(const std::string& address = {});
  ~SessionNotifyArea() override;
  SessionNotifyArea(const SessionNotifyArea&) = delete;
  SessionNotifyArea& operator=(const SessionNotifyArea&) = delete;

  bool Notify(DWORD message, const NOTIFYICONDATAW& data) override;

  // Whether the bus is connected.
  bool connected() const;

  struct State;  // the connection and the icon: SessionNotifyAreaState.h

 private:
  std::unique_ptr<State> state_;
};

}  // namespace Quillbeacon::Platform
