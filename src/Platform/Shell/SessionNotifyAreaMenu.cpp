#include "Platform/Shell/SessionNotifyArea.h"

#include <errno.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "LibCommon/Clock.h"
#include "LibCommon/DebugLog.h"
#include "LibCommon/Unicode.h"
#include "Platform/Base/ProcessFacts.h"
#include "Platform/Windowing/Icons.h"
#include "Platform/Windowing/Menus.h"
#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Platform {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kWatcherRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.kde.StatusNotifierWatcher'";
constexpr const char* kNotificationsRule =
    "type='signal',sender='org.freedesktop.Notifications',path='/org/freedesktop/Notifications',"
    "interface='org.freedesktop.Notifications'";
// Bus messages handled in one turn before the loop looks at its own messages again.
constexpr int kMessagesPerTurn = 64;
// dbusmenu ids of items without a command; commands below it are their own ids.
constexpr std::int32_t kFirstMenuId = 0x10000;
constexpr DWORD NIS_HIDDEN = 0x1;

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

// A string list that sd-bus made, as strings.
std::vector<std::string> TakeStrings(char** list) {
  std::vector<std::string> strings;
  for (char** entry = list; entry != nullptr && *entry != nullptr; ++entry) {
    strings.emplace_back(*entry);
    std::free(*entry);
  }
  std::free(list);
  return strings;
}

// Property names a host asks for, each once and in order, however often it names them.
std::vector<std::string> TakeNames(char** list) {
  std::vector<std::string> names = TakeStrings(list);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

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

// Windows' menu text as a dbusmenu label: "&x" marks the mnemonic, written "_x" there; what
// follows a tab is the shortcut's text, which has no place in a label.
std::string MenuLabel(const std::wstring& text) {
  std::wstring label;
  for (std::size_t i = 0; i < text.size() && text[i] != L'\t'; ++i) {
    if (text[i] == L'&' && i + 1 < text.size()) {
      ++i;
      label += text[i] == L'&' ? L"&" : std::wstring(L"_") + text[i];
    } else if (text[i] == L'_') {
      label += L"__";
    } else {
      label += text[i];
    }
  }
  return ToUtf8Lenient(label);
}

MenuNode Snapshot(HMENU menu, std::set<std::int32_t>& used, std::int32_t& next_id) {
  MenuNode node;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    MenuNode& child = node.children.emplace_back();
    const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    child.separator = (state & MF_SEPARATOR) != 0;
    child.enabled = (state & (MF_GRAYED | MF_DISABLED)) == 0;
    if (!child.separator)
      child.label = MenuLabel(GetMenuStringW(menu, static_cast<UINT>(i), MF_BYPOSITION));
    if (const HMENU submenu = GetSubMenu(menu, i))
      child.children = Snapshot(submenu, used, next_id).children;
    else if (!child.separator)
      child.command = GetMenuItemID(menu, i);
    const auto command = static_cast<std::int32_t>(child.command);
    child.id = child.command > 0 && command < kFirstMenuId && used.insert(command).second
                   ? command
                   : next_id++;
  }
  return node;
}

const MenuNode* FindNode(const MenuNode& node, std::int32_t id) {
  if (node.id == id)
    return &node;
  for (const MenuNode& child : node.children) {
    if (const MenuNode* found = FindNode(child, id))
      return found;
  }
  return nullptr;
}

bool Choosable(HMENU popup, UINT command) {
  const UINT state = GetMenuState(popup, command, MF_BYCOMMAND);
  return state != kNoMenuItem && (state & (MF_GRAYED | MF_DISABLED | MF_POPUP | MF_SEPARATOR)) == 0;
}

// The body of a notification, for a server that reads it as markup: nothing in it is markup.
std::string EscapeMarkup(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

WatchTime ToWatchTime(std::uint64_t monotonic_usec) {
  if (monotonic_usec == UINT64_MAX)
    return WatchTime::max();
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  const std::uint64_t left = monotonic_usec > now_usec ? monotonic_usec - now_usec : 0;
  return GetClock().SteadyNow() + std::chrono::microseconds(left);
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace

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
  void Modify(Icon& icon, const NOTIFYICONDATAW& data);
  void EndIcon();
  void ParkIcon();
  void PostEvent(const Icon& icon, UINT event, POINTL anchor = {});
  void Emit(const char* member);

  // The menu.
  bool RequestMenu(Icon& icon, bool seed);
  bool OpenMenu(Icon& icon);
  void OnMenuEvent(std::int32_t id, std::string_view event);
  void Finish(Icon& icon, UINT chosen);
  std::optional<UINT> Present(HMENU popup, HWND owner);

  // Balloons.
  void ShowBalloon(Icon& icon, const NOTIFYICONDATAW& data);
  void SendBalloon(Icon& icon);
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
  Bus bus;
  UINT_PTR watch = 0;
  UINT_PTR reconnect_watch = 0;  // the time of the next try after the bus was lost
  std::chrono::milliseconds reconnect_delay = kReconnectDelay;
  std::optional<bool> reads_markup;  // the notification server's capabilities, once asked
  std::string markup_server;         // the unique name of the server that told them
  Slot watcher_match;
  Slot notifications_match;
  bool watcher_present = false;
  bool absence_logged = false;
  std::set<HWND> users;  // windows that have used the area: they hear of a new taskbar
  std::unique_ptr<Icon> icon;
  unsigned next_serial = 1;
  std::optional<ScopedPopupMenuPresenter> presenter;
};

namespace {

using State = SessionNotifyArea::State;

const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("Id", "s", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("Title", "s", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("Status", "s", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("IconName", "s", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconName", "s", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", State::ItemProperty, 0, 0),
    SD_BUS_PROPERTY("Menu", "o", State::ItemProperty, 0, 0),
    SD_BUS_METHOD("Activate", "ii", "", State::OnActivate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", State::OnIgnored, 0),
    SD_BUS_METHOD("Scroll", "is", "", State::OnIgnored, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", State::MenuProperty, 0, 0),
    SD_BUS_PROPERTY("TextDirection", "s", State::MenuProperty, 0, 0),
    SD_BUS_PROPERTY("Status", "s", State::MenuProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "as", State::MenuProperty, 0, 0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", State::OnGetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", State::OnGetGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", State::OnGetProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", State::OnEvent, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", State::OnEventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", State::OnAboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", State::OnAboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// An icon's images as IconPixmap wants them: (width, height, ARGB bytes in network order).
int AppendPixmaps(sd_bus_message* reply, HICON icon) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const IconImage& image : GetIconImages(icon)) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(image.pixels.size() * 4);
    for (const std::uint32_t pixel : image.pixels) {
      for (const int shift : {24, 16, 8, 0})
        bytes.push_back(static_cast<std::uint8_t>(pixel >> shift));
    }
    if (r >= 0)
      r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0)
      r = sd_bus_message_append(reply, "ii", image.width, image.height);
    if (r >= 0)
      r = sd_bus_message_append_array(reply, 'y', bytes.data(), bytes.size());
    if (r >= 0)
      r = sd_bus_message_close_container(reply);
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

std::optional<ImageHint> MakeImageHint(HICON icon) {
  const std::vector<IconImage> images = GetIconImages(icon);
  const IconImage* largest = nullptr;
  for (const IconImage& image : images) {
    if (largest == nullptr || image.width * image.height > largest->width * largest->height)
      largest = &image;
  }
  if (largest == nullptr)
    return std::nullopt;
  ImageHint hint{largest->width, largest->height, {}};
  hint.rgba.reserve(largest->pixels.size() * 4);
  for (const std::uint32_t pixel : largest->pixels) {
    for (const int shift : {16, 8, 0, 24})
      hint.rgba.push_back(static_cast<std::uint8_t>(pixel >> shift));
  }
  return hint;
}

int AppendImageHint(sd_bus_message* message, const ImageHint& hint) {
  int r = sd_bus_message_open_container(message, 'e', "sv");
  if (r >= 0)
    r = sd_bus_message_append(message, "s", "image-data");
  if (r >= 0)
    r = sd_bus_message_open_container(message, 'v', "(iiibiiay)");
  if (r >= 0)
    r = sd_bus_message_open_container(message, 'r', "iiibiiay");
  if (r >= 0)
    r = sd_bus_message_append(message, "iiibii", hint.width, hint.height, hint.width * 4, 1, 8, 4);
  if (r >= 0)
    r = sd_bus_message_append_array(message, 'y', hint.rgba.data(), hint.rgba.size());
  for (int i = 0; i < 3 && r >= 0; ++i)
    r = sd_bus_message_close_container(message);
  return r;
}

// Whether a signal comes from `sender`, a unique name or the bus itself. Match rules that name
// a sender keep others' broadcasts away, but not signals sent to the program alone.
bool SentBy(sd_bus_message* message, std::string_view sender) {
  const char* from = sd_bus_message_get_sender(message);
  return from != nullptr && !sender.empty() && sender == from;
}

using MenuValue = std::variant<std::string, bool>;

// A node's dbusmenu properties; those left out have their default values.
std::vector<std::pair<std::string, MenuValue>> NodeProperties(const MenuNode& node) {
  std::vector<std::pair<std::string, MenuValue>> properties;
  if (node.separator)
    properties.emplace_back("type", "separator");
  else if (node.id != 0)
    properties.emplace_back("label", node.label);
  if (!node.enabled)
    properties.emplace_back("enabled", false);
  if (node.id == 0 || !node.children.empty())
    properties.emplace_back("children-display", "submenu");
  return properties;
}

int AppendValue(sd_bus_message* message, const MenuValue& value) {
  if (const auto* text = std::get_if<std::string>(&value))
    return sd_bus_message_append(message, "v", "s", text->c_str());
  return sd_bus_message_append(message, "v", "b", std::get<bool>(value) ? 1 : 0);
}

// a{sv}: the node's properties, those named (TakeNames) or all when no name is given.
int AppendNodeProperties(sd_bus_message* reply, const MenuNode& node,
                         const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(reply, 'a', "{sv}");
  for (const auto& [name, value] : NodeProperties(node)) {
    if (r < 0)
      break;
    if (!names.empty() && !std::binary_search(names.begin(), names.end(), name))
      continue;
    r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0)
      r = sd_bus_message_append(reply, "s", name.c_str());
    if (r >= 0)
      r = AppendValue(reply, value);
    if (r >= 0)
      r = sd_bus_message_close_container(reply);
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// (ia{sv}av): the node, and its children down to `depth` levels (-1: all).
int AppendNode(sd_bus_message* reply, const MenuNode& node, int depth,
               const std::vector<std::string>& names) {
  int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
  if (r >= 0)
    r = sd_bus_message_append(reply, "i", node.id);
  if (r >= 0)
    r = AppendNodeProperties(reply, node, names);
  if (r >= 0)
    r = sd_bus_message_open_container(reply, 'a', "v");
  if (depth != 0) {
    for (const MenuNode& child : node.children) {
      if (r >= 0)
        r = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)");
      if (r >= 0)
        r = AppendNode(reply, child, depth < 0 ? depth : depth - 1, names);
      if (r >= 0)
        r = sd_bus_message_close_container(reply);
    }
  }
  if (r >= 0)
    r = sd_bus_message_close_container(reply);
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

int NoIcon(sd_bus_error* error) {
  return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_OBJECT, "The icon is gone.");
}

}  // namespace

SessionNotifyArea::State::State(const std::string& bus_address) : address(bus_address) {
  const int r = Open();
  if (r < 0) {
    QB_LOG(2) << L"No notification area: couldn't connect to the session bus: "
              << FromUtf8Lenient(std::strerror(-r));
    Disconnect(0);
    return;
  }
  presenter.emplace([this](HMENU popup, HWND owner) { return Present(popup, owner); });
}

SessionNotifyArea::State::~State() {
  presenter.reset();
  EndIcon();
  Disconnect(0);
  if (reconnect_watch != 0)
    UnwatchDescriptor(reconnect_watch);
}

int SessionNotifyArea::State::Open() {
  sd_bus* opened = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_user(&opened);
    bus.reset(opened);
  } else {
    r = sd_bus_new(&opened);
    bus.reset(opened);
    if (r >= 0)
      r = sd_bus_set_address(bus.get(), address.c_str());
    if (r >= 0)
      r = sd_bus_set_bus_client(bus.get(), 1);
    if (r >= 0)
      r = sd_bus_start(bus.get());
  }
  if (r >= 0) {
    r = sd_bus_set_method_call_timeout(
        bus.get(), std::chrono::duration_cast<std::chrono::microseconds>(kBusCallTimeout).count());
  }
  sd_bus_slot* slot = nullptr;
  if (r >= 0) {
    r = sd_bus_add_match(bus.get(), &slot, kWatcherRule, OnWatcherOwner, this);
    watcher_match.reset(slot);
  }
  if (r >= 0) {
    r = sd_bus_add_match(bus.get(), &slot, kNotificationsRule, OnNotificationSignal, this);
    notifications_match.reset(slot);
  }
  if (r < 0)
    return r;
  watcher_present = WatcherHasOwner();
  watch =
      WatchDescriptor(sd_bus_get_fd(bus.get()), 0, WatchTime::max(), [this](short) { Serve(); });
  if (watch == 0)
    return -ENOMEM;
  Rearm();
  return 0;
}

// `error` < 0: the bus was lost, and is tried again after a while.
void SessionNotifyArea::State::Disconnect(int error) {
  if (error < 0) {
    QB_LOG(2) << L"The notification area lost the session bus: "
              << FromUtf8Lenient(std::strerror(-error));
  }
  ParkIcon();
  if (icon) {
    icon->item.reset();
    icon->menu.reset();
    icon->balloon_call.reset();
    icon->next_balloon.reset();
    icon->notification = 0;
  }
  if (watch != 0)
    UnwatchDescriptor(watch);
  watch = 0;
  watcher_match.reset();
  notifications_match.reset();
  bus.reset();
  watcher_present = false;
  reads_markup.reset();
  if (error < 0 && reconnect_watch == 0) {
    reconnect_delay = kReconnectDelay;
    ScheduleReconnect();
  }
}

void SessionNotifyArea::State::ScheduleReconnect() {
  reconnect_watch = WatchDescriptor(-1, 0, GetClock().SteadyNow() + reconnect_delay,
                                    [this](short) { Reconnect(); });
}

// Each try that fails doubles the wait for the next, up to kLongestReconnectDelay; once
// connected, the windows hear of the taskbar, when there is one, and add their icons again.
void SessionNotifyArea::State::Reconnect() {
  UnwatchDescriptor(reconnect_watch);
  reconnect_watch = 0;
  if (Open() < 0) {
    Disconnect(0);
    reconnect_delay = std::min(reconnect_delay * 2, kLongestReconnectDelay);
    ScheduleReconnect();
    return;
  }
  QB_LOG(2) << L"The notification area is on the session bus again.";
  if (watcher_present)
    AnnounceTaskbar();
}

void SessionNotifyArea::State::AnnounceTaskbar() {
  const UINT created = RegisterWindowMessageW(L"TaskbarCreated");
  for (const HWND window : users) {
    if (IsWindow(window))
      PostMessageW(window, created, 0, 0);
  }
}

void SessionNotifyArea::State::Serve() {
  for (int i = 0; i < kMessagesPerTurn && bus; ++i) {
    const int r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) {
      Disconnect(r);
      return;
    }
    if (r == 0)
      break;
  }
  Rearm();
}

// The watch follows what the connection waits for: reading, writing what is queued, or its
// time (at once when a call that waited for its answer read what came meanwhile into the
// connection's queue, where poll(2) cannot see it).
void SessionNotifyArea::State::Rearm() {
  if (!bus)
    return;
  const int events = sd_bus_get_events(bus.get());
  std::uint64_t due = UINT64_MAX;
  if (events < 0 || sd_bus_get_timeout(bus.get(), &due) < 0) {
    Disconnect(events < 0 ? events : -EIO);
    return;
  }
  ChangeDescriptorWatch(watch, static_cast<short>(events), ToWatchTime(due));
}

bool SessionNotifyArea::State::WatcherHasOwner() {
  BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", &error.error, &reply,
                                   "s", kWatcherName);
  const Message owned(reply);
  int has_owner = 0;
  return r >= 0 && sd_bus_message_read(reply, "b", &has_owner) >= 0 && has_owner != 0;
}

void SessionNotifyArea::State::LogAbsence(const std::wstring& reason) {
  if (absence_logged)
    return;
  absence_logged = true;
  QB_LOG(2) << L"No notification area: " << reason;
}

bool SessionNotifyArea::State::Notify(DWORD message, const NOTIFYICONDATAW& data) {
  if (GetCurrentThreadId() != thread)
    return Fail(ERROR_ACCESS_DENIED);
  if (!IsWindow(data.hWnd))
    return Fail(ERROR_INVALID_WINDOW_HANDLE);
  users.insert(data.hWnd);
  bool done = false;
  if (message == NIM_ADD) {
    done = Add(data);
  } else if (message > NIM_SETVERSION) {
    done = Fail(ERROR_INVALID_PARAMETER);
  } else if (!icon || icon->window != data.hWnd || icon->id != data.uID) {
    done = Fail(bus && watcher_present ? ERROR_NOT_FOUND : ERROR_TIMEOUT);
  } else if (message == NIM_MODIFY) {
    Modify(*icon, data);
    done = true;
  } else if (message == NIM_DELETE) {
    EndIcon();
    done = true;
  } else if (message == NIM_SETFOCUS) {
    done = true;
  } else if (data.uVersion != 0 && data.uVersion != NOTIFYICON_VERSION &&
             data.uVersion != NOTIFYICON_VERSION_4) {
    done = Fail(ERROR_INVALID_PARAMETER);
  } else {
    icon->version = data.uVersion;
    done = true;
  }
  const DWORD error = GetLastError();
  Rearm();
  SetLastError(error);
  return done;
}

bool SessionNotifyArea::State::Add(const NOTIFYICONDATAW& data) {
  if (!bus)
    return Fail(ERROR_TIMEOUT);
  if (!watcher_present) {
    LogAbsence(L"nothing on the session bus shows status icons (no " + FromUtf8(kWatcherName) +
               L").");
    return Fail(ERROR_TIMEOUT);
  }
  if (icon) {
    return Fail(icon->window == data.hWnd && icon->id == data.uID ? ERROR_ALREADY_EXISTS
                                                                  : ERROR_NOT_SUPPORTED);
  }
  auto added = std::make_unique<Icon>();
  added->window = data.hWnd;
  added->id = data.uID;
  added->serial = next_serial++;
  added->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                    std::to_string(added->serial);
  Modify(*added, data);  // no signals yet: nothing shows it
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_object_vtable(bus.get(), &slot, kItemPath, kItemInterface, kItemVtable, this);
  added->item.reset(slot);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus.get(), &slot, kMenuPath, kMenuInterface, kMenuVtable, this);
    added->menu.reset(slot);
  }
  if (r >= 0)
    r = sd_bus_request_name(bus.get(), added->bus_name.c_str(), 0);
  if (r < 0) {
    LogAbsence(L"couldn't publish the icon: " + FromUtf8Lenient(std::strerror(-r)));
    return Fail(ERROR_TIMEOUT);
  }
  BusError error;
  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(bus.get(), &call, kWatcherName, kWatcherPath, kWatcherName,
                                     "RegisterStatusNotifierItem");
  const Message owned_call(call);
  if (r >= 0)
    r = sd_bus_message_append(call, "s", added->bus_name.c_str());
  if (r >= 0)
    r = sd_bus_message_set_auto_start(call, 0);
  sd_bus_message* reply = nullptr;
  if (r >= 0)
    r = sd_bus_call(bus.get(), call, 0, &error.error, &reply);
  const Message owned_reply(reply);
  if (r < 0) {
    sd_bus_release_name_async(bus.get(), nullptr, added->bus_name.c_str(), nullptr, nullptr);
    LogAbsence(L"the status notifier watcher did not take the icon: " + error.Text(r));
    return Fail(ERROR_TIMEOUT);
  }
  absence_logged = false;
  icon = std::move(added);
  if (data.uFlags & NIF_INFO)
    ShowBalloon(*icon, data);
  return true;
}

void SessionNotifyArea::State::Modify(Icon& target, const NOTIFYICONDATAW& data) {
  const bool shown = icon.get() == &target && bus;
  if (data.uFlags & NIF_MESSAGE)
    target.callback_message = data.uCallbackMessage;
  if ((data.uFlags & NIF_ICON) && data.hIcon != target.icon) {
    target.icon = data.hIcon;
    if (shown)
      Emit("NewIcon");
  }
  if (data.uFlags & NIF_TIP) {
    std::wstring tip = ReadNotifyIconText(data.szTip, std::size(data.szTip));
    if (tip != target.tip) {
      target.tip = std::move(tip);
      if (shown)
        Emit("NewToolTip");
    }
  }
  if (data.uFlags & NIF_STATE) {
    const DWORD state = (target.state & ~data.dwStateMask) | (data.dwState & data.dwStateMask);
    const bool hidden_changed = ((state ^ target.state) & NIS_HIDDEN) != 0;
    target.state = state;
    if (shown && hidden_changed) {
      sd_bus_emit_signal(bus.get(), kItemPath, kItemInterface, "NewStatus", "s",
                         (state & NIS_HIDDEN) ? "Passive" : "Active");
    }
  }
  if (shown && (data.uFlags & NIF_INFO))
    ShowBalloon(target, data);
}

void SessionNotifyArea::State::Emit(const char* member) {
  sd_bus_emit_signal(bus.get(), kItemPath, kItemInterface, member, "");
}

// The icon leaves the hosts with its bus name; a popup tracked for it ends with no choice.
void SessionNotifyArea::State::EndIcon() {
  if (!icon)
    return;
  const std::unique_ptr<Icon> ended = std::move(icon);
  if (ended->phase == MenuPhase::kTracking)
    PostMessageW(ended->window, WM_NULL, 0, 0);  // wakes the menu's loop to see it is over
  if (bus)
    sd_bus_release_name_async(bus.get(), nullptr, ended->bus_name.c_str(), nullptr, nullptr);
}

// The hosts have lost the icon (the watcher or the bus went away): it keeps its record and takes
// changes, shown by no host, until its window adds it again; a menu open on it is closed.
void SessionNotifyArea::State::ParkIcon() {
  if (!icon)
    return;
  if (icon->phase == MenuPhase::kTracking && !icon->answered)
    Finish(*icon, 0);
  else if (icon->phase == MenuPhase::kOpening)
    icon->dismissed = true;
}

void SessionNotifyArea::State::PostEvent(const Icon& target, UINT event, POINTL anchor) {
  if (target.callback_message == 0)
    return;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  GetNotifyIconEventParams(target.version, target.id, event, anchor, wparam, lparam);
  PostMessageW(target.window, target.callback_message, wparam, lparam);
}

// The host is about to show the menu: the window hears of a right click and builds its popup.
// Answers whether the layout is to change.
bool SessionNotifyArea::State::RequestMenu(Icon& target, bool seed) {
  if (target.phase != MenuPhase::kIdle)
    return false;
  target.phase = MenuPhase::kOpening;
  target.seed = seed;
  target.dismissed = false;
  target.pick.reset();
  PostEvent(target, WM_CONTEXTMENU);
  return true;
}

// The host is about to show the menu (AboutToShow of its root): what it showed before is over,
// whether it said so or not (a tray may close its menu on Escape without a "closed" event), and
// the window builds the menu of its present state. Answers whether the layout is to change.
bool SessionNotifyArea::State::OpenMenu(Icon& target) {
  switch (target.phase) {
    case MenuPhase::kIdle:
      return RequestMenu(target, false);
    case MenuPhase::kOpening:  // the popup that comes is this opening's
      target.seed = false;
      target.dismissed = false;
      return true;
    case MenuPhase::kTracking:
      if (!target.answered)
        Finish(target, 0);
      target.reopen = true;
      return true;
  }
  return false;
}

void SessionNotifyArea::State::OnMenuEvent(std::int32_t id, std::string_view event) {
  if (!icon)
    return;
  Icon& target = *icon;
  if (event == "clicked") {
    const MenuNode* node = FindNode(target.layout, id);
    if (node == nullptr || node->command == 0 || !node->enabled)
      return;
    if (target.phase == MenuPhase::kTracking) {
      if (!target.answered)
        Finish(target, node->command);
      else if (target.reopen)  // for the popup that comes next, if it has the command
        target.pick = node->command;
      return;
    }
    const UINT command = node->command;
    RequestMenu(target, false);
    target.pick = command;
  } else if (id == 0 && event == "opened") {
    RequestMenu(target, false);
  } else if (id == 0 && event == "closed") {
    if (target.phase == MenuPhase::kTracking && !target.answered)  // a click comes first
      Finish(target, 0);
    else if (target.phase == MenuPhase::kOpening)
      target.dismissed = true;
  }
}

void SessionNotifyArea::State::Finish(Icon& target, UINT chosen) {
  target.answered = true;
  target.chosen = chosen;
  PostMessageW(target.window, WM_NULL, 0, 0);  // wakes the menu's loop to see the answer
}

// TrackPopupMenuEx for the popup of an icon whose menu is opening: the popup becomes the menu's
// layout, then the user chooses on the desktop while the thread's messages run, the bus's among
// them, as they run in Windows' menu loop.
std::optional<UINT> SessionNotifyArea::State::Present(HMENU popup, HWND owner) {
  if (GetCurrentThreadId() != thread || !icon || icon->window != owner ||
      icon->phase != MenuPhase::kOpening) {
    return std::nullopt;
  }
  Icon& shown = *icon;
  if (!bus) {  // lost while the popup was coming: nobody can show it
    shown.phase = MenuPhase::kIdle;
    return 0;
  }
  std::set<std::int32_t> used;
  std::int32_t next_id = kFirstMenuId;
  MenuNode layout = Snapshot(popup, used, next_id);
  // A popup only read for the host is news only when it differs: the host reads the layout
  // again when told, which builds it again.
  if (!shown.seed || layout != shown.layout) {
    shown.layout = std::move(layout);
    ++shown.revision;
    sd_bus_emit_signal(bus.get(), kMenuPath, kMenuInterface, "LayoutUpdated", "ui", shown.revision,
                       0);
    Rearm();
  }
  const std::optional<UINT> pick = std::exchange(shown.pick, std::nullopt);
  if (pick || shown.seed || shown.dismissed) {
    shown.phase = MenuPhase::kIdle;
    return pick && Choosable(popup, *pick) ? *pick : 0;
  }
  shown.phase = MenuPhase::kTracking;
  shown.answered = false;
  const unsigned serial = shown.serial;
  const auto same_icon = [&] { return icon && icon->serial == serial; };
  MSG message;
  while (same_icon() && !icon->answered) {
    if (!GetMessageW(&message)) {
      PostQuitMessage(static_cast<int>(message.wParam));  // for the loop outside
      break;
    }
    DispatchMessageW(&message);
  }
  if (!same_icon())
    return 0;
  icon->phase = MenuPhase::kIdle;
  const UINT chosen = icon->answered ? icon->chosen : 0;
  if (std::exchange(icon->reopen, false)) {  // the host opened the menu again meanwhile
    const std::optional<UINT> next_pick = icon->pick;
    RequestMenu(*icon, false);
    icon->pick = next_pick;
  }
  return chosen;
}

void SessionNotifyArea::State::ShowBalloon(Icon& target, const NOTIFYICONDATAW& data) {
  Balloon balloon;
  const std::wstring text = ReadNotifyIconText(data.szInfo, std::size(data.szInfo));
  if (text.empty()) {  // takes the balloon away
    balloon.close = true;
  } else {
    balloon.title =
        ToUtf8Lenient(ReadNotifyIconText(data.szInfoTitle, std::size(data.szInfoTitle)));
    balloon.body = ToUtf8Lenient(text);
    const DWORD kind = data.dwInfoFlags & 0x0F;
    balloon.app_icon = kind == NIIF_INFO      ? "dialog-information"
                       : kind == NIIF_WARNING ? "dialog-warning"
                       : kind == NIIF_ERROR   ? "dialog-error"
                                              : "";
    const HICON image = data.hBalloonIcon != nullptr ? data.hBalloonIcon
                        : kind == NIIF_USER          ? data.hIcon
                                                     : nullptr;
    balloon.image = MakeImageHint(image);
    // Windows shows a balloon for 10 s at least; 0 would be a notification that never expires.
    balloon.timeout =
        data.uTimeout == 0 ? -1 : static_cast<std::int32_t>(std::min<UINT>(data.uTimeout, INT_MAX));
  }
  target.next_balloon = std::move(balloon);
  SendBalloon(target);
}

// Sends the balloon that waits, unless a call for the balloons still waits for its answer. The
// server's capabilities are asked once, before its first notification; the answers come through
// the loop, so a server that hangs holds up only its own notices.
void SessionNotifyArea::State::SendBalloon(Icon& target) {
  if (!bus || target.balloon_call || !target.next_balloon)
    return;
  Balloon balloon = std::move(*target.next_balloon);
  target.next_balloon.reset();
  sd_bus_slot* slot = nullptr;
  if (balloon.close) {
    if (target.notification != 0) {
      sd_bus_call_method_async(bus.get(), nullptr, kNotificationsName, kNotificationsPath,
                               kNotificationsName, "CloseNotification", nullptr, nullptr, "u",
                               target.notification);
      target.notification = 0;
    }
    return;
  }
  if (!reads_markup && !balloon.asked) {
    balloon.asked = true;
    const int r =
        sd_bus_call_method_async(bus.get(), &slot, kNotificationsName, kNotificationsPath,
                                 kNotificationsName, "GetCapabilities", OnCapabilities, this, "");
    if (r >= 0) {
      target.balloon_call.reset(slot);
      target.next_balloon = std::move(balloon);
      return;
    }
  }
  // Where the server's capabilities are not known, escaping is the safe side.
  const std::string body =
      reads_markup.value_or(true) ? EscapeMarkup(balloon.body) : std::move(balloon.body);
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &call, kNotificationsName, kNotificationsPath,
                                         kNotificationsName, "Notify");
  const Message owned_call(call);
  if (r >= 0) {
    r = sd_bus_message_append(call, "susss", app_name.c_str(), target.notification,
                              balloon.app_icon, balloon.title.c_str(), body.c_str());
  }
  if (r >= 0)
    r = sd_bus_message_append(call, "as", 2, "default", "Open");
  if (r >= 0)
    r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0 && balloon.image)
    r = AppendImageHint(call, *balloon.image);
  if (r >= 0)
    r = sd_bus_message_close_container(call);
  if (r >= 0)
    r = sd_bus_message_append(call, "i", balloon.timeout);
  if (r >= 0)
    r = sd_bus_call_async(bus.get(), &slot, call, OnNotifyAnswer, this, 0);
  if (r < 0) {
    QB_LOG(2) << L"Couldn't show a desktop notification: " << FromUtf8Lenient(std::strerror(-r));
    target.notification = 0;
    return;
  }
  target.balloon_call.reset(slot);
}

int SessionNotifyArea::State::OnCapabilities(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  Icon& target = *state.icon;  // the call ends with its icon
  const Slot answered = std::move(target.balloon_call);
  char** capabilities = nullptr;
  if (!sd_bus_message_is_method_error(reply, nullptr) &&
      sd_bus_message_read_strv(reply, &capabilities) >= 0) {
    const std::vector<std::string> names = TakeStrings(capabilities);
    state.reads_markup = std::find(names.begin(), names.end(), "body-markup") != names.end();
    const char* sender = sd_bus_message_get_sender(reply);
    state.markup_server = sender != nullptr ? sender : "";
  }
  state.SendBalloon(target);
  return 0;
}

int SessionNotifyArea::State::OnNotifyAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  Icon& target = *state.icon;  // the call ends with its icon
  const Slot answered = std::move(target.balloon_call);
  std::uint32_t id = 0;
  const char* sender = sd_bus_message_get_sender(reply);
  if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
    QB_LOG(2) << L"Couldn't show a desktop notification: "
              << FromUtf8Lenient(error->message != nullptr ? error->message : error->name);
    target.notification = 0;
  } else if (const int r = sd_bus_message_read(reply, "u", &id); r < 0) {
    QB_LOG(2) << L"Couldn't show a desktop notification: " << FromUtf8Lenient(std::strerror(-r));
    target.notification = 0;
  } else {
    target.notification = id;
    target.notification_server = sender != nullptr ? sender : "";
    // Another server than the one asked: its capabilities are asked before its next notice.
    if (target.notification_server != state.markup_server)
      state.reads_markup.reset();
  }
  state.SendBalloon(target);
  return 0;
}

int SessionNotifyArea::State::OnWatcherOwner(sd_bus_message* message, void* userdata,
                                             sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  // Only the bus tells who owns a name.
  if (!SentBy(message, "org.freedesktop.DBus") ||
      sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) {
    return 0;
  }
  // Without a watcher no host shows the icon; a new one knows none of the icons, and the windows
  // add theirs again when they hear of the new taskbar.
  state.ParkIcon();
  state.watcher_present = new_owner != nullptr && *new_owner != '\0';
  if (!state.watcher_present)
    return 0;
  state.absence_logged = false;
  state.AnnounceTaskbar();
  return 0;
}

int SessionNotifyArea::State::OnNotificationSignal(sd_bus_message* message, void* userdata,
                                                   sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  // Only the server that shows the balloon speaks of it.
  if (!state.icon || !SentBy(message, state.icon->notification_server))
    return 0;
  std::uint32_t id = 0;
  UINT event = 0;
  if (sd_bus_message_is_signal(message, kNotificationsName, "ActionInvoked")) {
    const char* action = nullptr;
    if (sd_bus_message_read(message, "us", &id, &action) < 0)
      return 0;
    event = NIN_BALLOONUSERCLICK;
  } else if (sd_bus_message_is_signal(message, kNotificationsName, "NotificationClosed")) {
    std::uint32_t reason = 0;
    if (sd_bus_message_read(message, "uu", &id, &reason) < 0)
      return 0;
    // 1: expired, 2: dismissed by the user; 3 (closed by a call) and 4 (unknown) only hide it.
    event = reason == 1 || reason == 2 ? NIN_BALLOONTIMEOUT : NIN_BALLOONHIDE;
  } else {
    return 0;
  }
  // Only the balloon on show: a notification it replaced says nothing of it.
  if (!state.icon || id == 0 || state.icon->notification != id)
    return 0;
  state.icon->notification = 0;
  state.PostEvent(*state.icon, event);
  return 0;
}

int SessionNotifyArea::State::ItemProperty(sd_bus*, const char*, const char*, const char* property,
                                           sd_bus_message* reply, void* userdata,
                                           sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  if (!state.icon)
    return NoIcon(error);
  const Icon& shown = *state.icon;
  const std::string_view name = property;
  if (name == "Category")
    return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (name == "Id" || name == "Title")
    return sd_bus_message_append(reply, "s", state.app_name.c_str());
  if (name == "Status")
    return sd_bus_message_append(reply, "s", (shown.state & NIS_HIDDEN) ? "Passive" : "Active");
  if (name == "WindowId")
    return sd_bus_message_append(reply, "i", 0);
  if (name == "IconPixmap")
    return AppendPixmaps(reply, shown.icon);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
    return AppendPixmaps(reply, nullptr);
  if (name == "ToolTip") {
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0)
      r = sd_bus_message_append(reply, "s", "");
    if (r >= 0)
      r = AppendPixmaps(reply, nullptr);
    if (r >= 0)
      r = sd_bus_message_append(reply, "ss", ToUtf8Lenient(shown.tip).c_str(), "");
    return r < 0 ? r : sd_bus_message_close_container(reply);
  }
  if (name == "ItemIsMenu")
    return sd_bus_message_append(reply, "b", 0);
  if (name == "Menu")
    return sd_bus_message_append(reply, "o", kMenuPath);
  return sd_bus_message_append(reply, "s", "");  // the names of themed icons: none
}

int SessionNotifyArea::State::OnActivate(sd_bus_message* message, void* userdata,
                                         sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  POINTL anchor;
  const int r = sd_bus_message_read(message, "ii", &anchor.x, &anchor.y);
  if (r < 0)
    return r;
  if (!state.icon)
    return NoIcon(error);
  state.PostEvent(*state.icon, NIN_SELECT, anchor);
  return sd_bus_reply_method_return(message, "");
}

int SessionNotifyArea::State::OnIgnored(sd_bus_message* message, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(message, "");
}

int SessionNotifyArea::State::MenuProperty(sd_bus*, const char*, const char*, const char* property,
                                           sd_bus_message* reply, void*, sd_bus_error*) {
  const std::string_view name = property;
  if (name == "Version")
    return sd_bus_message_append(reply, "u", 3u);
  if (name == "TextDirection")
    return sd_bus_message_append(reply, "s", "ltr");
  if (name == "Status")
    return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);
}

int SessionNotifyArea::State::OnGetLayout(sd_bus_message* message, void* userdata,
                                          sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  std::int32_t parent = 0;
  std::int32_t depth = 0;
  char** names = nullptr;
  int r = sd_bus_message_read(message, "ii", &parent, &depth);
  if (r >= 0)
    r = sd_bus_message_read_strv(message, &names);
  const std::vector<std::string> wanted = TakeNames(names);
  if (r < 0)
    return r;
  if (!state.icon)
    return NoIcon(error);
  Icon& shown = *state.icon;
  // The host reads the menu outside an opening (before anybody opened it, or after a change it
  // was told of): the window builds the menu of its state again, and the host hears of it when
  // that differs from what it read.
  if (parent == 0)
    state.RequestMenu(shown, true);
  const MenuNode* node = FindNode(shown.layout, parent);
  if (node == nullptr)
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No menu item %d.", parent);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(message, &reply);
  const Message owned(reply);
  if (r >= 0)
    r = sd_bus_message_append(reply, "u", shown.revision);
  if (r >= 0)
    r = AppendNode(reply, *node, depth, wanted);
  return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
}

int SessionNotifyArea::State::OnGetGroupProperties(sd_bus_message* message, void* userdata,
                                                   sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  const void* ids = nullptr;
  std::size_t size = 0;
  char** names = nullptr;
  int r = sd_bus_message_read_array(message, 'i', &ids, &size);
  std::vector<std::int32_t> wanted_ids(size / sizeof(std::int32_t));
  if (r >= 0) {
    std::memcpy(wanted_ids.data(), ids, wanted_ids.size() * sizeof(std::int32_t));
    r = sd_bus_message_read_strv(message, &names);
  }
  const std::vector<std::string> wanted = TakeNames(names);
  if (r < 0)
    return r;
  if (!state.icon)
    return NoIcon(error);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(message, &reply);
  const Message owned(reply);
  if (r >= 0)
    r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  // Each item of the menu once, however often it is asked for: the answer never outgrows the
  // menu, whatever the question's size.
  std::set<std::int32_t> answered;
  for (const std::int32_t id : wanted_ids) {
    if (r < 0)
      break;
    const MenuNode* node = FindNode(state.icon->layout, id);
    if (node == nullptr || !answered.insert(id).second)
      continue;
    r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0)
      r = sd_bus_message_append(reply, "i", id);
    if (r >= 0)
      r = AppendNodeProperties(reply, *node, wanted);
    if (r >= 0)
      r = sd_bus_message_close_container(reply);
  }
  if (r >= 0)
    r = sd_bus_message_close_container(reply);
  return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
}

int SessionNotifyArea::State::OnGetProperty(sd_bus_message* message, void* userdata,
                                            sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  std::int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(message, "is", &id, &name);
  if (r < 0)
    return r;
  const MenuNode* node = state.icon ? FindNode(state.icon->layout, id) : nullptr;
  if (node == nullptr)
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No menu item %d.", id);
  for (const auto& [property, value] : NodeProperties(*node)) {
    if (property != name)
      continue;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(message, &reply);
    const Message owned(reply);
    if (r >= 0)
      r = AppendValue(reply, value);
    return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
  }
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No property %s.", name);
}

int SessionNotifyArea::State::OnEvent(sd_bus_message* message, void* userdata, sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  std::int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(message, "is", &id, &event);
  if (r >= 0)
    r = sd_bus_message_skip(message, "vu");
  if (r < 0)
    return r;
  state.OnMenuEvent(id, event);
  return sd_bus_reply_method_return(message, "");
}

int SessionNotifyArea::State::OnEventGroup(sd_bus_message* message, void* userdata, sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  std::vector<std::int32_t> unknown;
  int r = sd_bus_message_enter_container(message, 'a', "(isvu)");
  while (r > 0) {
    r = sd_bus_message_enter_container(message, 'r', "isvu");
    if (r <= 0)
      break;
    std::int32_t id = 0;
    const char* event = nullptr;
    r = sd_bus_message_read(message, "is", &id, &event);
    if (r >= 0)
      r = sd_bus_message_skip(message, "vu");
    if (r >= 0)
      r = sd_bus_message_exit_container(message);
    if (r < 0)
      break;
    if (state.icon && FindNode(state.icon->layout, id) != nullptr)
      state.OnMenuEvent(id, event);
    else
      unknown.push_back(id);
  }
  if (r >= 0)
    r = sd_bus_message_exit_container(message);
  if (r < 0)
    return r;
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(message, &reply);
  const Message owned(reply);
  if (r >= 0)
    r = sd_bus_message_append_array(reply, 'i', unknown.data(),
                                    unknown.size() * sizeof(unknown[0]));
  return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
}

int SessionNotifyArea::State::OnAboutToShow(sd_bus_message* message, void* userdata,
                                            sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  std::int32_t id = 0;
  const int r = sd_bus_message_read(message, "i", &id);
  if (r < 0)
    return r;
  const bool update = id == 0 && state.icon && state.OpenMenu(*state.icon);
  return sd_bus_reply_method_return(message, "b", update ? 1 : 0);
}

int SessionNotifyArea::State::OnAboutToShowGroup(sd_bus_message* message, void* userdata,
                                                 sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  const void* ids = nullptr;
  std::size_t size = 0;
  int r = sd_bus_message_read_array(message, 'i', &ids, &size);
  if (r < 0)
    return r;
  std::vector<std::int32_t> requested(size / sizeof(std::int32_t));
  std::memcpy(requested.data(), ids, requested.size() * sizeof(std::int32_t));
  std::vector<std::int32_t> updated;
  if (std::find(requested.begin(), requested.end(), 0) != requested.end() && state.icon &&
      state.OpenMenu(*state.icon)) {
    updated.push_back(0);
  }
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(message, &reply);
  const Message owned(reply);
  if (r >= 0)
    r = sd_bus_message_append_array(reply, 'i', updated.data(),
                                    updated.size() * sizeof(updated[0]));
  if (r >= 0)
    r = sd_bus_message_append_array(reply, 'i', nullptr, 0);
  return r < 0 ? r : sd_bus_send(nullptr, reply, nullptr);
}

SessionNotifyArea::SessionNotifyArea(const std::string& address)
    : state_(std::make_unique<State>(address)) {
  SetNotifyAreaBackEnd(this);
}

SessionNotifyArea::~SessionNotifyArea() {
  SetNotifyAreaBackEnd(nullptr);
}

bool SessionNotifyArea::Notify(DWORD message, const NOTIFYICONDATAW& data) {
  return state_->Notify(message, data);
}

bool SessionNotifyArea::connected() const {
  return state_->bus != nullptr;
}

}  // namespace Quillbeacon::Platform
