#pragma once
// What the parts of the session notify area share (SessionNotifyArea.h tells what it does): the
// names on the bus, the connection's and the icon's state, and the few helpers more than one
// part calls. The bus connection is in SessionNotifyAreaBus.cpp, the tray item in
// SessionNotifyAreaItem.cpp, its menu in SessionNotifyAreaMenu.cpp and the balloons, as desktop
// notifications, in SessionNotifyAreaNotifications.cpp. Only those files include this one.

#include <errno.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "LibCommon/Unicode.h"
#include "Platform/Base/ProcessFacts.h"
#include "Platform/Shell/SessionNotifyArea.h"
#include "Platform/Windowing/Menus.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Platform {
namespace detail {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
inline constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
inline constexpr const char* kWatcherRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";
inline constexpr const char* kNotificationsRule =
    "type='signal',sender='org.freedesktop.Notifications',path='/org/freedesktop/Notifications',"
    "interface='org.freedesktop.Notifications'";
// Bus messages handled in one turn before the loop looks at its own messages again.
inline constexpr int kMessagesPerTurn = 64;
// dbusmenu ids of items without a command; commands below it are their own ids.
inline constexpr std::int32_t kFirstMenuId = 0x10000;
inline constexpr DWORD NIS_HIDDEN = 0x1;

struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
  std::wstring Text(int result) const {
    return FromUtf8Lenient(error.message != nullptr ? error.message : std::strerror(-result));
  }
};

struct MenuNode {
  std::int32_t id = 0;
  UINT command = 0;  // 0 for a separator and for an item with children
  std::string label;
  bool separator = false;
  bool enabled = true;
  std::vector<MenuNode> children;

  bool operator==(const MenuNode&) const = default;
};

enum class MenuPhase {
  kIdle,
  kOpening,   // the window has been told of a right click; its popup is to come
  kTracking,  // the popup is the host's menu, and TrackPopupMenuEx waits for the user
};

// The largest image of an icon as the notification hint "image-data" wants it (RGBA rows).
struct ImageHint {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// A notification on its way to the server.
struct Balloon {
  bool close = false;  // takes the balloon on show away instead
  bool asked = false;  // the server's capabilities were asked for it
  std::string title;
  std::string body;  // as the user reads it
  const char* app_icon = "";
  std::optional<ImageHint> image;
  std::int32_t timeout = -1;
};

struct Icon {
  HWND window = nullptr;
  UINT id = 0;
  unsigned serial = 0;
  UINT callback_message = 0;
  UINT version = 0;
  HICON icon = nullptr;
  std::wstring tip;
  DWORD state = 0;
  std::string bus_name;
  Slot item;
  Slot menu;

  MenuNode layout;  // what the host shows: the last popup
  std::uint32_t revision = 0;
  MenuPhase phase = MenuPhase::kIdle;
  bool seed = false;         // the coming popup only fills the layout the host asked for
  bool dismissed = false;    // the host closed the menu before the popup came
  std::optional<UINT> pick;  // a command the host reported clicked before the popup came
  bool answered = false;     // the tracked popup has its answer
  bool reopen = false;       // the host opens the menu again once the tracked popup has ended
  UINT chosen = 0;

  std::uint32_t notification = 0;   // the balloon's notification on show, 0 for none
  std::string notification_server;  // the unique name of the server that shows it
  // Balloons go to the server one call at a time, each after the answer to the one before (it
  // gives the id the next one replaces); a newer balloon takes the place of one still waiting.
  std::optional<Balloon> next_balloon;
  Slot balloon_call;  // the call that waits for its answer
};

// A string list that sd-bus made, as strings.
std::vector<std::string> TakeStrings(char** list);

// Whether a signal comes from `sender`, a unique name or the bus itself. Match rules that name
// a sender keep others' broadcasts away, but not signals sent to the program alone.
bool SentBy(sd_bus_message* message, std::string_view sender);

// Sets the last error; false.
bool Fail(DWORD error);

// The answer to a host that asks for an icon that is gone.
int NoIcon(sd_bus_error* error);

// The menu's interface, served at kMenuPath beside the item.
extern const sd_bus_vtable kMenuVtable[];

}  // namespace detail

struct SessionNotifyArea::State {
  explicit State(const std::string& address);
  ~State();

  bool Notify(DWORD message, const NOTIFYICONDATAW& data);

  // The connection.
  int Open();
  void Disconnect(int error);
  void ScheduleReconnect();
  void Reconnect();
  void AnnounceTaskbar();
  void Serve();
  void Rearm();
  bool WatcherHasOwner();
  void LogAbsence(const std::wstring& reason);

  // The icon.
  bool Add(const NOTIFYICONDATAW& data);
  void Modify(detail::Icon& icon, const NOTIFYICONDATAW& data);
  void EndIcon();
  void ParkIcon();
  void PostEvent(const detail::Icon& icon, UINT event, POINTL anchor = {});
  void Emit(const char* member);

  // The menu.
  bool RequestMenu(detail::Icon& icon, bool seed);
  bool OpenMenu(detail::Icon& icon);
  void OnMenuEvent(std::int32_t id, std::string_view event);
  void Finish(detail::Icon& icon, UINT chosen);
  std::optional<UINT> Present(HMENU popup, HWND owner);

  // Balloons.
  void ShowBalloon(detail::Icon& icon, const NOTIFYICONDATAW& data);
  void SendBalloon(detail::Icon& icon);
  static int OnCapabilities(sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static int OnNotifyAnswer(sd_bus_message* reply, void* userdata, sd_bus_error* error);

  // sd-bus callbacks; `userdata` is the State.
  static int OnWatcherOwner(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnNotificationSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int ItemProperty(sd_bus* bus, const char* path, const char* interface,
                          const char* property, sd_bus_message* reply, void* userdata,
                          sd_bus_error* error);
  static int OnActivate(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnIgnored(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int MenuProperty(sd_bus* bus, const char* path, const char* interface,
                          const char* property, sd_bus_message* reply, void* userdata,
                          sd_bus_error* error);
  static int OnGetLayout(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnGetGroupProperties(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnGetProperty(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnEvent(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnEventGroup(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnAboutToShow(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnAboutToShowGroup(sd_bus_message* message, void* userdata, sd_bus_error* error);

  const DWORD thread = GetCurrentThreadId();
  const std::string app_name = program_invocation_short_name;
  const std::string address;  // empty for the session bus
  detail::Bus bus;
  UINT_PTR watch = 0;
  UINT_PTR reconnect_watch = 0;  // the time of the next try after the bus was lost
  std::chrono::milliseconds reconnect_delay = kReconnectDelay;
  std::optional<bool> reads_markup;  // the notification server's capabilities, once asked
  std::string markup_server;         // the unique name of the server that told them
  detail::Slot watcher_match;
  detail::Slot notifications_match;
  bool watcher_present = false;
  bool absence_logged = false;
  std::set<HWND> users;  // windows that have used the area: they hear of a new taskbar
  std::unique_ptr<detail::Icon> icon;
  unsigned next_serial = 1;
  std::optional<ScopedPopupMenuPresenter> presenter;
};

}  // namespace Quillbeacon::Platform
