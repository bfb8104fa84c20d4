#pragma once
// The desktop's side of the notification area, on a test's private bus (DbusDaemon.h): a status
// notifier watcher that items register with (org.kde.StatusNotifierWatcher), a tray host that
// reads an item's icon, tip, status and menu (com.canonical.dbusmenu) and clicks them, and a
// notification server (org.freedesktop.Notifications) that records what it is asked to show and
// tells when a notification is clicked or closed.
//
// It has a connection and a thread of its own. Every action runs on that thread and answers a
// future: the item under test is served by the test's thread, which runs its messages
// (PumpUntil) until the answer is ready. A failure on the bus comes out of the future's get().

#include <systemd/sd-bus.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quillbeacon::Testing {

class FakeDesktop {
 public:
  // One image of an icon: its size and its first pixel (0xAARRGGBB).
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::uint32_t first_pixel = 0;
  };
  struct Item {
    std::string id;
    std::string category;
    std::string status;
    std::string tip;  // the tooltip's title
    std::vector<Pixmap> icon;
    std::string menu;  // the menu's object path
    bool item_is_menu = false;
  };
  struct MenuEntry {
    std::int32_t id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
  };
  struct Notification {
    std::uint32_t id = 0;
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    int image_width = 0;  // of the "image-data" hint; 0 without one
    int image_height = 0;
    std::int32_t timeout = 0;
  };

  // How a tray host shows the item's menu. Both ask AboutToShow of its root, wait for the layout
  // the item publishes for that, read it and click the entry asked for.
  enum class MenuHabit {
    kAnnounces,       // also reports the menu's "opened" and "closed" events
    kSilentOnEscape,  // reports neither: a menu closed with Escape says nothing (xfce4-panel)
  };

  explicit FakeDesktop(const std::string& address);
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // The watcher takes its name or lets it go: the program sees it appear or vanish.
  std::future<void> StartWatcher();
  std::future<void> StopWatcher();
  // The next registration is answered with an error.
  void RefuseNextRegistration();
  // The names items registered under, in order.
  std::vector<std::string> registrations() const;
  // Whether the last item's name still has an owner.
  std::future<bool> ItemPresent();

  // As a tray host, on the last item registered.
  std::future<Item> ReadItem();
  std::future<void> Activate(int x, int y);
  // Opens the menu as a host of the habit does, and clicks the entry labelled `click` (none when
  // empty: the user closes the menu). Answers the entries shown.
  std::future<std::vector<MenuEntry>> OpenMenu(const std::string& click,
                                               MenuHabit habit = MenuHabit::kAnnounces);
  // The entries a host shows without opening the menu first: the layout, read again once the
  // item says it changed when it had none.
  std::future<std::vector<MenuEntry>> ReadMenu();
  // Reports an entry clicked with no opening before.
  std::future<void> Click(std::int32_t id);
  // The item's signals seen so far ("NewIcon", "NewToolTip", "LayoutUpdated", ...).
  std::vector<std::string> item_signals() const;
  // GetGroupProperties of these ids with every property: the ids of the answer, in order.
  std::future<std::vector<std::int32_t>> GetGroupProperties(std::vector<std::int32_t> ids);

  // As any other peer on the bus, to `destination` alone: signals that claim to come from the
  // bus (the watcher's name has a new owner, `count` times) or from the notification server
  // (notification `id` clicked, then dismissed). Each answers once `destination` has answered a
  // ping sent after them, so it has read them.
  std::future<void> ForgeWatcherOwner(const std::string& destination, int count);
  std::future<void> ForgeNotificationClick(const std::string& destination, std::uint32_t id);

  // The next Notify is answered only after a click on the item (Activate) has been sent to the
  // program, which waits for the answer: the click arrives while the program waits.
  void ActivateDuringNextNotify();
  // The notification server takes its name; with `markup` it reads bodies as markup.
  std::future<void> StartNotifications(bool markup);
  // The notification server takes calls but answers none (a hung server) until released: then
  // it answers those it holds, in order, and every later one at once.
  void HoldNotifications();
  std::future<void> ReleaseNotifications();
  std::size_t held_calls() const;
  // How often the program asked the server's capabilities.
  std::size_t capability_requests() const;
  std::vector<Notification> notifications() const;
  // The notifications the program closed itself.
  std::vector<std::uint32_t> closed_by_program() const;
  // The user clicks the notification (its default action), which then closes (reason 2).
  std::future<void> Click(const Notification& notification);
  // 1: expired, 2: dismissed by the user, 3: closed by a call.
  std::future<void> Close(std::uint32_t id, std::uint32_t reason);

 private:
  template <typename T>
  std::future<T> Run(std::function<T()> task);
  void Loop();
  // Handles the bus until `condition` holds; fails after the wait limit.
  void Await(const std::function<bool()>& condition, const char* what);
  void Ping(const std::string& destination);
  // Answers at once, or holds the answer while the server hangs.
  int Answer(sd_bus_message* message, std::function<int(sd_bus_message*)> answer);
  std::vector<MenuEntry> GetLayout(std::uint32_t& revision);
  std::string Service() const;
  std::string MenuPath();

  static int OnRegisterItem(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnRegisterHost(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int WatcherProperty(sd_bus* bus, const char* path, const char* interface,
                             const char* property, sd_bus_message* reply, void* userdata,
                             sd_bus_error* error);
  static int OnNotify(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnCloseNotification(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnGetCapabilities(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnGetServerInformation(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int OnItemSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);

  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  int wake_ = -1;
  bool markup_ = false;
  std::uint32_t next_notification_ = 1;
  std::uint32_t layout_revision_ = 0;  // the highest LayoutUpdated seen (desktop thread)

  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool refuse_next_ = false;
  bool activate_during_notify_ = false;
  bool holding_ = false;
  std::vector<std::function<int()>> held_;  // the answers held, run on the desktop's thread
  std::size_t capability_requests_ = 0;
  std::vector<std::string> registrations_;
  std::vector<std::string> item_signals_;
  std::vector<Notification> notifications_;
  std::vector<std::uint32_t> closed_by_program_;
  std::thread thread_;
};

}  // namespace Quillbeacon::Testing
