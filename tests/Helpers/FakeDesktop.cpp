/*
 * Plays the desktop side of the tray and notification protocols over sd-bus for tests. It serves a
 * StatusNotifier watcher and a notifications server, and it acts as a client that reads the
 * registered item and its dbusmenu. A single thread running Loop owns the bus: public methods
 * returning futures queue tasks through Run, and every vtable and match callback runs on that
 * thread inside sd_bus_process. State read from test threads lives behind mutex_.
 * layout_revision_, markup_ and next_notification_ are touched only on the loop thread. Tasks that
 * must wait for a signal call Await, which pumps the bus itself while Loop is busy running that
 * task.
 */
#include "Helpers/FakeDesktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Helpers/BoundedWait.h"

namespace Quillbeacon::Testing {
namespace {

// The item's service name is never fixed. Each item call uses the most recent registration, found
// through Service.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// Turns a negative sd-bus result into a runtime_error holding strerror of the errno and any bus
// error message; for example, -ENOENT yields "what: No such file or directory". Inside a Run task,
// the exception ends up in the task's future.
void Check(int result, const std::string& what, const sd_bus_error* error = nullptr) {
  if (result >= 0)
    return;
  std::string text = what + ": " + std::strerror(-result);
  if (error != nullptr && error->message != nullptr)
    text += std::string(" (") + error->message + ")";
  throw std::runtime_error(text);
}

// A method call's answer, freed with it.
struct Reply {
  sd_bus_message* message = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    sd_bus_message_unref(message);
    sd_bus_error_free(&error);
  }
};

// Takes ownership of a NULL-terminated string array: each entry and then the array itself are
// freed. A null list gives an empty vector.
std::vector<std::string> TakeStrings(char** list) {
  std::vector<std::string> strings;
  for (char** entry = list; entry != nullptr && *entry != nullptr; ++entry) {
    strings.emplace_back(*entry);
    std::free(*entry);
  }
  std::free(list);
  return strings;
}

// Reads an a(iiay) array. first_pixel packs the first four bytes big-endian, so bytes FF 00 80 40
// give 0xFF008040; a pixmap with fewer than four bytes keeps the default.
std::vector<FakeDesktop::Pixmap> ReadPixmaps(sd_bus_message* message) {
  std::vector<FakeDesktop::Pixmap> pixmaps;
  Check(sd_bus_message_enter_container(message, 'a', "(iiay)"), "pixmaps");
  while (sd_bus_message_enter_container(message, 'r', "iiay") > 0) {
    FakeDesktop::Pixmap pixmap;
    const void* bytes = nullptr;
    std::size_t size = 0;
    Check(sd_bus_message_read(message, "ii", &pixmap.width, &pixmap.height), "pixmap size");
    Check(sd_bus_message_read_array(message, 'y', &bytes, &size), "pixmap bytes");
    if (size >= 4) {
      const auto* b = static_cast<const std::uint8_t*>(bytes);
      pixmap.first_pixel =
          std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    }
    Check(sd_bus_message_exit_container(message), "pixmap");
    pixmaps.push_back(pixmap);
  }
  Check(sd_bus_message_exit_container(message), "pixmaps");
  return pixmaps;
}

// (ia{sv}av): one entry and, flattened after it, the entries of its children.
void ReadNode(sd_bus_message* message, std::vector<FakeDesktop::MenuEntry>& entries, bool root) {
  // Entries come out depth-first in preorder, and the root itself is left out. A root with
  // children A (holding B) and C yields A, B, C.
  Check(sd_bus_message_enter_container(message, 'r', "ia{sv}av"), "menu node");
  FakeDesktop::MenuEntry entry;
  Check(sd_bus_message_read(message, "i", &entry.id), "menu id");
  Check(sd_bus_message_enter_container(message, 'a', "{sv}"), "menu properties");
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* name = nullptr;
    Check(sd_bus_message_read(message, "s", &name), "property name");
    const std::string property = name;
    const char* text = nullptr;
    int flag = 0;
    // Only label, type and enabled are taken from the variant; every other property is skipped, so
    // an entry keeps MenuEntry's defaults for anything absent.
    if (property == "label" && sd_bus_message_read(message, "v", "s", &text) >= 0) {
      entry.label = text;
    } else if (property == "type" && sd_bus_message_read(message, "v", "s", &text) >= 0) {
      entry.separator = std::string(text) == "separator";
    } else if (property == "enabled" && sd_bus_message_read(message, "v", "b", &flag) >= 0) {
      entry.enabled = flag != 0;
    } else {
      Check(sd_bus_message_skip(message, "v"), "property");
    }
    Check(sd_bus_message_exit_container(message), "property");
  }
  Check(sd_bus_message_exit_container(message), "menu properties");
  if (!root)
    entries.push_back(entry);
  Check(sd_bus_message_enter_container(message, 'a', "v"), "menu children");
  // Each child is a variant wrapping a whole node, so the recursion reads it with root false and
  // appends it.
  while (sd_bus_message_enter_container(message, 'v', "(ia{sv}av)") > 0) {
    ReadNode(message, entries, false);
    Check(sd_bus_message_exit_container(message), "menu child");
  }
  Check(sd_bus_message_exit_container(message), "menu children");
  Check(sd_bus_message_exit_container(message), "menu node");
}

}  // namespace

FakeDesktop::FakeDesktop(const std::string& address) {
  // Connects as a client to the given address, not to the session bus of the environment. The
  // objects are registered here, but their well-known names are only requested by StartWatcher and
  // StartNotifications.
  Check(sd_bus_new(&bus_), "sd_bus_new");
  Check(sd_bus_set_address(bus_, address.c_str()), "sd_bus_set_address");
  Check(sd_bus_set_bus_client(bus_, 1), "sd_bus_set_bus_client");
  Check(sd_bus_start(bus_), "sd_bus_start");
  // The tables are static because sd-bus keeps pointers to them for as long as the slots live.
  static const sd_bus_vtable watcher[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", WatcherProperty, 0, 0),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", WatcherProperty, 0, 0),
      SD_BUS_PROPERTY("ProtocolVersion", "i", WatcherProperty, 0, 0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", OnRegisterItem, 0),
      SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", OnRegisterHost, 0),
      SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
      SD_BUS_VTABLE_END};
  static const sd_bus_vtable notifications[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", OnNotify, 0),
      SD_BUS_METHOD("CloseNotification", "u", "", OnCloseNotification, 0),
      SD_BUS_METHOD("GetCapabilities", "", "as", OnGetCapabilities, 0),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", OnGetServerInformation, 0),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_VTABLE_END};
  sd_bus_slot* slot = nullptr;
  Check(sd_bus_add_object_vtable(bus_, &slot, kWatcherPath, kWatcherName, watcher, this),
        "watcher");
  slots_.push_back(slot);
  Check(sd_bus_add_object_vtable(bus_, &slot, kNotificationsPath, kNotificationsName, notifications,
                                 this),
        "notifications");
  slots_.push_back(slot);
  // Both matches have no sender condition, so signals on these interfaces from any connection
  // reach OnItemSignal.
  Check(sd_bus_add_match(bus_, &slot, "type='signal',interface='org.kde.StatusNotifierItem'",
                         OnItemSignal, this),
        "item signals");
  slots_.push_back(slot);
  Check(sd_bus_add_match(bus_, &slot,
                         "type='signal',interface='com.canonical.dbusmenu',member='LayoutUpdated'",
                         OnItemSignal, this),
        "menu signals");
  slots_.push_back(slot);
  // The non-blocking eventfd is the second descriptor Loop polls, used to wake it for new tasks or
  // shutdown. The thread starts last because Loop uses the bus at once.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Loop(); });
}

FakeDesktop::~FakeDesktop() {
  {
    // stopping_ is set under the lock and then the eventfd is written. Loop sees the flag at the
    // top of its next round and returns. Tasks still queued never run; their futures report a
    // broken promise once the queue is destroyed with the object.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  Join(thread_, "the fake desktop's thread");
  // The slots are released before the bus is flushed and closed, so no callback can fire on a
  // half-destroyed object.
  for (sd_bus_slot* slot : slots_)
    sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus_);
  ::close(wake_);
}

template <typename T>
std::future<T> FakeDesktop::Run(std::function<T()> task) {
  // packaged_task cannot be copied, but std::function must be, so the task is held by shared_ptr.
  // Whatever the task throws or returns goes into the future.
  auto packaged = std::make_shared<std::packaged_task<T()>>(std::move(task));
  std::future<T> result = packaged->get_future();
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back([packaged] { (*packaged)(); });
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  return result;
}

// Each round checks stopping_, swaps the queue out under the lock and runs the tasks with the lock
// released. Tasks and callbacks lock mutex_ themselves, and std::mutex is not recursive. The bus
// is then processed until idle before the thread sleeps.
void FakeDesktop::Loop() {
  for (;;) {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      if (stopping_)
        return;
      tasks.swap(tasks_);
    }
    for (auto& task : tasks)
      task();
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    // sd-bus reports an absolute CLOCK_MONOTONIC deadline in microseconds, with UINT64_MAX meaning
    // none, which leaves poll with -1. Otherwise the wait is rounded up to whole milliseconds and
    // capped at 60 s; a deadline 2,500 µs away gives (2500 + 999) / 1000 = 3 ms.
    std::uint64_t due = UINT64_MAX;
    sd_bus_get_timeout(bus_, &due);
    int timeout = -1;
    if (due != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                     static_cast<std::uint64_t>(now.tv_nsec) / 1000;
      timeout =
          due <= now_usec
              ? 0
              : static_cast<int>(std::min<std::uint64_t>((due - now_usec + 999) / 1000, 60'000));
    }
    pollfd wanted[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                        {wake_, POLLIN, 0}};
    ::poll(wanted, 2, timeout);
    // Reading the eventfd resets its counter. When no wake was sent, the non-blocking read just
    // fails and is ignored.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof count);
  }
}

// Runs only inside a task on the loop thread, where Loop cannot process the bus. Messages are
// handled here until the condition holds, and a runtime_error is thrown after kWaitLimit. Each
// sd_bus_wait lasts at most 50 ms, so the deadline is checked at least that often.
void FakeDesktop::Await(const std::function<bool()>& condition, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(std::string("the desktop waited in vain for ") + what);
    if (sd_bus_process(bus_, nullptr) > 0)
      continue;
    sd_bus_wait(bus_, 50'000);
  }
}

std::string FakeDesktop::Service() const {
  std::lock_guard lock(mutex_);
  // Throws when nothing has registered, which fails the calling task's future.
  if (registrations_.empty())
    throw std::runtime_error("no item has registered");
  return registrations_.back();
}

std::future<void> FakeDesktop::StartWatcher() {
  // The objects exist from construction on, but clients find the watcher only once this task has
  // taken its name.
  return Run<void>([this] { Check(sd_bus_request_name(bus_, kWatcherName, 0), "watcher name"); });
}

std::future<void> FakeDesktop::StopWatcher() {
  return Run<void>([this] { Check(sd_bus_release_name(bus_, kWatcherName), "watcher name"); });
}

void FakeDesktop::RefuseNextRegistration() {
  std::lock_guard lock(mutex_);
  // The flag is consumed by the next RegisterStatusNotifierItem call, so exactly one registration
  // is refused.
  refuse_next_ = true;
}

std::vector<std::string> FakeDesktop::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::future<bool> FakeDesktop::ItemPresent() {
  // Asks the bus daemon whether the most recently registered service name still has an owner.
  return Run<bool>([this] {
    Reply reply;
    Check(sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", &reply.error, &reply.message,
                             "s", Service().c_str()),
          "NameHasOwner", &reply.error);
    int present = 0;
    Check(sd_bus_message_read(reply.message, "b", &present), "NameHasOwner");
    return present != 0;
  });
}

std::future<FakeDesktop::Item> FakeDesktop::ReadItem() {
  return Run<Item>([this] {
    const std::string service = Service();
    const auto text = [&](const char* name, const char* type) {
      Reply reply;
      Check(sd_bus_get_property(bus_, service.c_str(), kItemPath, kItemInterface, name,
                                &reply.error, &reply.message, type),
            name, &reply.error);
      const char* value = nullptr;
      Check(sd_bus_message_read(reply.message, type, &value), name);
      return std::string(value);
    };
    Item item;
    item.id = text("Id", "s");
    item.category = text("Category", "s");
    item.status = text("Status", "s");
    // Menu is an object path, read with the "o" signature through the same helper as the strings.
    item.menu = text("Menu", "o");
    {
      Reply reply;
      // The tooltip struct is read through in order; its icon name, pixmaps and description are
      // consumed but dropped, and only the title is kept.
      Check(sd_bus_get_property(bus_, service.c_str(), kItemPath, kItemInterface, "ToolTip",
                                &reply.error, &reply.message, "(sa(iiay)ss)"),
            "ToolTip", &reply.error);
      const char* icon_name = nullptr;
      const char* title = nullptr;
      const char* description = nullptr;
      Check(sd_bus_message_enter_container(reply.message, 'r', "sa(iiay)ss"), "ToolTip");
      Check(sd_bus_message_read(reply.message, "s", &icon_name), "ToolTip");
      ReadPixmaps(reply.message);
      Check(sd_bus_message_read(reply.message, "ss", &title, &description), "ToolTip");
      item.tip = title;
    }
    {
      Reply reply;
      Check(sd_bus_get_property(bus_, service.c_str(), kItemPath, kItemInterface, "IconPixmap",
                                &reply.error, &reply.message, "a(iiay)"),
            "IconPixmap", &reply.error);
      item.icon = ReadPixmaps(reply.message);
    }
    {
      Reply reply;
      Check(sd_bus_get_property(bus_, service.c_str(), kItemPath, kItemInterface, "ItemIsMenu",
                                &reply.error, &reply.message, "b"),
            "ItemIsMenu", &reply.error);
      int flag = 0;
      Check(sd_bus_message_read(reply.message, "b", &flag), "ItemIsMenu");
      item.item_is_menu = flag != 0;
    }
    return item;
  });
}

std::future<void> FakeDesktop::Activate(int x, int y) {
  return Run<void>([this, x, y] {
    Reply reply;
    Check(sd_bus_call_method(bus_, Service().c_str(), kItemPath, kItemInterface, "Activate",
                             &reply.error, &reply.message, "ii", x, y),
          "Activate", &reply.error);
  });
}

std::string FakeDesktop::MenuPath() {
  // Looked up for each operation, so a change to the item's Menu property is followed.
  Reply reply;
  Check(sd_bus_get_property(bus_, Service().c_str(), kItemPath, kItemInterface, "Menu",
                            &reply.error, &reply.message, "o"),
        "Menu", &reply.error);
  const char* path = nullptr;
  Check(sd_bus_message_read(reply.message, "o", &path), "Menu");
  return path;
}

std::vector<FakeDesktop::MenuEntry> FakeDesktop::GetLayout(std::uint32_t& revision) {
  Reply reply;
  // Parent 0 and depth -1 ask for the whole tree, with an empty property-name list. The revision
  // of the returned layout goes to the caller through revision.
  Check(sd_bus_call_method(bus_, Service().c_str(), MenuPath().c_str(), kMenuInterface, "GetLayout",
                           &reply.error, &reply.message, "iias", 0, -1, 0),
        "GetLayout", &reply.error);
  Check(sd_bus_message_read(reply.message, "u", &revision), "GetLayout");
  std::vector<MenuEntry> entries;
  ReadNode(reply.message, entries, true);
  return entries;
}

std::future<std::vector<FakeDesktop::MenuEntry>> FakeDesktop::OpenMenu(const std::string& click,
                                                                       MenuHabit habit) {
  // The task works through a fixed sequence of menu calls on the loop thread.
  return Run<std::vector<MenuEntry>>([this, click, habit] {
    const bool announces = habit == MenuHabit::kAnnounces;
    const std::string service = Service();
    const std::string menu = MenuPath();
    // The revision is taken before AboutToShow, so a LayoutUpdated caused by that call or by
    // "opened" still counts as newer.
    const std::uint32_t before = layout_revision_;
    // Sends a dbusmenu Event with an empty string variant as data and timestamp 0.
    const auto event = [&](std::int32_t id, const char* name) {
      Reply reply;
      Check(sd_bus_call_method(bus_, service.c_str(), menu.c_str(), kMenuInterface, "Event",
                               &reply.error, &reply.message, "isvu", id, name, "s", "", 0u),
            name, &reply.error);
    };
    int update = 0;
    {
      Reply reply;
      Check(sd_bus_call_method(bus_, service.c_str(), menu.c_str(), kMenuInterface, "AboutToShow",
                               &reply.error, &reply.message, "i", 0),
            "AboutToShow", &reply.error);
      Check(sd_bus_message_read(reply.message, "b", &update), "AboutToShow");
    }
    if (announces)
      event(0, "opened");
    // Waits for a newer layout when the habit announces opening or when AboutToShow reports that
    // an update is needed; otherwise the current layout is read at once.
    if (announces || update != 0)
      Await([&] { return layout_revision_ > before; }, "the layout of the opened menu");
    std::uint32_t revision = 0;
    const std::vector<MenuEntry> entries = GetLayout(revision);
    if (!click.empty()) {
      // The first entry whose label equals click gets the event. A missing label throws before
      // "closed" is sent.
      const auto entry = std::find_if(entries.begin(), entries.end(),
                                      [&](const MenuEntry& e) { return e.label == click; });
      if (entry == entries.end())
        throw std::runtime_error("no menu entry '" + click + "'");
      event(entry->id, "clicked");
    }
    if (announces)
      event(0, "closed");
    return entries;
  });
}

std::future<std::vector<FakeDesktop::MenuEntry>> FakeDesktop::ReadMenu() {
  return Run<std::vector<MenuEntry>>([this] {
    std::uint32_t revision = 0;
    std::vector<MenuEntry> entries = GetLayout(revision);
    // An empty first layout leads to one wait for a newer revision and a single re-read. That
    // second layout is returned even if it is still empty.
    if (entries.empty()) {
      Await([&] { return layout_revision_ > revision; }, "a layout with entries");
      entries = GetLayout(revision);
    }
    return entries;
  });
}

std::future<void> FakeDesktop::Click(std::int32_t id) {
  return Run<void>([this, id] {
    Reply reply;
    Check(sd_bus_call_method(bus_, Service().c_str(), MenuPath().c_str(), kMenuInterface, "Event",
                             &reply.error, &reply.message, "isvu", id, "clicked", "s", "", 0u),
          "clicked", &reply.error);
  });
}

std::future<std::vector<std::int32_t>> FakeDesktop::GetGroupProperties(
    std::vector<std::int32_t> ids) {
  return Run<std::vector<std::int32_t>>([this, ids = std::move(ids)] {
    // The call is built by hand because the ids go in as a raw int32 array whose size is given in
    // bytes: three ids make 12 bytes. The Reply named request frees the call on any throw.
    sd_bus_message* call = nullptr;
    Check(sd_bus_message_new_method_call(bus_, &call, Service().c_str(), MenuPath().c_str(),
                                         kMenuInterface, "GetGroupProperties"),
          "GetGroupProperties");
    Reply request;
    request.message = call;
    Check(sd_bus_message_append_array(call, 'i', ids.data(), ids.size() * sizeof(ids[0])),
          "GetGroupProperties");
    // An empty property-name list. Only the id of each record in the answer is kept, and its
    // property map is skipped.
    Check(sd_bus_message_append(call, "as", 0), "GetGroupProperties");
    Reply reply;
    Check(sd_bus_call(bus_, call, 0, &reply.error, &reply.message), "GetGroupProperties",
          &reply.error);
    std::vector<std::int32_t> answered;
    Check(sd_bus_message_enter_container(reply.message, 'a', "(ia{sv})"), "GetGroupProperties");
    while (sd_bus_message_enter_container(reply.message, 'r', "ia{sv}") > 0) {
      std::int32_t id = 0;
      Check(sd_bus_message_read(reply.message, "i", &id), "GetGroupProperties");
      Check(sd_bus_message_skip(reply.message, "a{sv}"), "GetGroupProperties");
      Check(sd_bus_message_exit_container(reply.message), "GetGroupProperties");
      answered.push_back(id);
    }
    return answered;
  });
}

// A Peer.Ping round trip. The call returns only after the destination has answered a message sent
// after anything this connection sent it earlier.
void FakeDesktop::Ping(const std::string& destination) {
  Reply reply;
  Check(sd_bus_call_method(bus_, destination.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping",
                           &reply.error, &reply.message, ""),
        "Ping", &reply.error);
}

// Sends count signals shaped like the bus daemon's NameOwnerChanged straight to destination. Each
// one names this connection as the new owner of the watcher name and gives the old owner as empty.
// The Ping at the end makes the future complete only after destination has answered.
std::future<void> FakeDesktop::ForgeWatcherOwner(const std::string& destination, int count) {
  return Run<void>([this, destination, count] {
    const char* self = nullptr;
    Check(sd_bus_get_unique_name(bus_, &self), "unique name");
    for (int i = 0; i < count; ++i) {
      sd_bus_message* signal = nullptr;
      Check(sd_bus_message_new_signal(bus_, &signal, "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged"),
            "NameOwnerChanged");
      Reply owned;
      owned.message = signal;
      Check(sd_bus_message_set_destination(signal, destination.c_str()), "destination");
      Check(sd_bus_message_append(signal, "sss", kWatcherName, "", self), "NameOwnerChanged");
      Check(sd_bus_send(bus_, signal, nullptr), "NameOwnerChanged");
    }
    Ping(destination);
  });
}

std::future<void> FakeDesktop::ForgeNotificationClick(const std::string& destination,
                                                      std::uint32_t id) {
  return Run<void>([this, destination, id] {
    // Each signal is addressed to destination alone. The Reply named owned frees the message once
    // it has been sent or if a check throws.
    const auto send = [&](const char* member, const char* types, auto... values) {
      sd_bus_message* signal = nullptr;
      Check(
          sd_bus_message_new_signal(bus_, &signal, kNotificationsPath, kNotificationsName, member),
          member);
      Reply owned;
      owned.message = signal;
      Check(sd_bus_message_set_destination(signal, destination.c_str()), "destination");
      Check(sd_bus_message_append(signal, types, values...), member);
      Check(sd_bus_send(bus_, signal, nullptr), member);
    };
    // The same pair of signals as Click, but unicast to one connection instead of broadcast.
    send("ActionInvoked", "us", id, "default");
    send("NotificationClosed", "uu", id, 2u);
    Ping(destination);
  });
}

std::vector<std::string> FakeDesktop::item_signals() const {
  std::lock_guard lock(mutex_);
  return item_signals_;
}

std::future<void> FakeDesktop::StartNotifications(bool markup) {
  return Run<void>([this, markup] {
    // markup_ is set before the name is taken, so the first GetCapabilities answer already
    // reflects it.
    markup_ = markup;
    Check(sd_bus_request_name(bus_, kNotificationsName, 0), "notifications name");
  });
}

void FakeDesktop::HoldNotifications() {
  std::lock_guard lock(mutex_);
  // From now on, Notify and GetCapabilities calls are recorded but not answered until
  // ReleaseNotifications runs.
  holding_ = true;
}

std::future<void> FakeDesktop::ReleaseNotifications() {
  return Run<void>([this] {
    // The held answers are swapped out under the lock and replayed without it. The flush puts the
    // replies on the wire before the future becomes ready.
    std::vector<std::function<int()>> held;
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (const auto& answer : held)
      Check(answer(), "a held answer");
    Check(sd_bus_flush(bus_), "flush");
  });
}

std::size_t FakeDesktop::held_calls() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::size_t FakeDesktop::capability_requests() const {
  std::lock_guard lock(mutex_);
  return capability_requests_;
}

// While holding, the message gets an extra reference so it outlives the callback, and 1 is
// returned without a reply. The stored closure replies later and drops that reference.
int FakeDesktop::Answer(sd_bus_message* message, std::function<int(sd_bus_message*)> answer) {
  {
    std::lock_guard lock(mutex_);
    if (holding_) {
      sd_bus_message_ref(message);
      held_.push_back([message, answer = std::move(answer)] {
        const int r = answer(message);
        sd_bus_message_unref(message);
        return r;
      });
      return 1;
    }
  }
  return answer(message);
}

void FakeDesktop::ActivateDuringNextNotify() {
  std::lock_guard lock(mutex_);
  // Applies to the next Notify only, since OnNotify clears the flag as it reads it.
  activate_during_notify_ = true;
}

std::vector<FakeDesktop::Notification> FakeDesktop::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::uint32_t> FakeDesktop::closed_by_program() const {
  std::lock_guard lock(mutex_);
  return closed_by_program_;
}

std::future<void> FakeDesktop::Click(const Notification& notification) {
  return Run<void>([this, id = notification.id] {
    // Both signals are broadcast from the notifications path, so the connection with the matching
    // id acts on them whatever destination it expects.
    Check(sd_bus_emit_signal(bus_, kNotificationsPath, kNotificationsName, "ActionInvoked", "us",
                             id, "default"),
          "ActionInvoked");
    Check(sd_bus_emit_signal(bus_, kNotificationsPath, kNotificationsName, "NotificationClosed",
                             "uu", id, 2u),
          "NotificationClosed");
    Check(sd_bus_flush(bus_), "flush");
  });
}

std::future<void> FakeDesktop::Close(std::uint32_t id, std::uint32_t reason) {
  return Run<void>([this, id, reason] {
    Check(sd_bus_emit_signal(bus_, kNotificationsPath, kNotificationsName, "NotificationClosed",
                             "uu", id, reason),
          "NotificationClosed");
    Check(sd_bus_flush(bus_), "flush");
  });
}

// A refusal clears the flag and answers with a bus error, with nothing recorded. Otherwise the
// service is appended, including repeats, StatusNotifierItemRegistered is emitted outside the
// lock, and then the reply goes out.
int FakeDesktop::OnRegisterItem(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  auto& desktop = *static_cast<FakeDesktop*>(userdata);
  const char* service = nullptr;
  const int r = sd_bus_message_read(message, "s", &service);
  if (r < 0)
    return r;
  {
    std::lock_guard lock(desktop.mutex_);
    if (std::exchange(desktop.refuse_next_, false))
      return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "Refused for the test.");
    desktop.registrations_.emplace_back(service);
  }
  sd_bus_emit_signal(desktop.bus_, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered", "s",
                     service);
  return sd_bus_reply_method_return(message, "");
}

int FakeDesktop::OnRegisterHost(sd_bus_message* message, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(message, "");
}

// One getter serves all three properties: a host is always reported as registered, the version as
// 0, and anything else as the list of registrations. The first failing append's result is kept and
// returned.
int FakeDesktop::WatcherProperty(sd_bus*, const char*, const char*, const char* property,
                                 sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto& desktop = *static_cast<FakeDesktop*>(userdata);
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered")
    return sd_bus_message_append(reply, "b", 1);
  if (name == "ProtocolVersion")
    return sd_bus_message_append(reply, "i", 0);
  std::vector<std::string> items = desktop.registrations();
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const std::string& item : items) {
    if (r >= 0)
      r = sd_bus_message_append(reply, "s", item.c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Every Notify is recorded, so a call whose answer is held still shows up in notifications().
int FakeDesktop::OnNotify(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& desktop = *static_cast<FakeDesktop*>(userdata);
  Notification notification;
  const char* app_name = nullptr;
  const char* app_icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  int r = sd_bus_message_read(message, "susss", &app_name, &notification.replaces_id, &app_icon,
                              &summary, &body);
  if (r < 0)
    return r;
  notification.app_name = app_name;
  notification.app_icon = app_icon;
  notification.summary = summary;
  notification.body = body;
  char** actions = nullptr;
  // TakeStrings frees the actions even when the read failed, in which case the list is empty.
  r = sd_bus_message_read_strv(message, &actions);
  notification.actions = TakeStrings(actions);
  if (r >= 0)
    r = sd_bus_message_enter_container(message, 'a', "{sv}");
  while (r >= 0 && sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(message, "s", &key);
    // From image-data, only the width and height survive. The rowstride, alpha, bits, channels and
    // pixel bytes are read and dropped, and any other hint is skipped.
    if (r >= 0 && std::string(key) == "image-data") {
      int rowstride = 0, alpha = 0, bits = 0, channels = 0;
      const void* bytes = nullptr;
      std::size_t size = 0;
      r = sd_bus_message_enter_container(message, 'v', "(iiibiiay)");
      if (r >= 0)
        r = sd_bus_message_enter_container(message, 'r', "iiibiiay");
      if (r >= 0) {
        r = sd_bus_message_read(message, "iiibii", &notification.image_width,
                                &notification.image_height, &rowstride, &alpha, &bits, &channels);
      }
      if (r >= 0)
        r = sd_bus_message_read_array(message, 'y', &bytes, &size);
      if (r >= 0)
        r = sd_bus_message_exit_container(message);
      if (r >= 0)
        r = sd_bus_message_exit_container(message);
    } else if (r >= 0) {
      r = sd_bus_message_skip(message, "v");
    }
    if (r >= 0)
      r = sd_bus_message_exit_container(message);
  }
  if (r >= 0)
    r = sd_bus_message_exit_container(message);
  if (r >= 0)
    r = sd_bus_message_read(message, "i", &notification.timeout);
  if (r < 0)
    return r;
  // A nonzero replaces_id is reused as the id without touching the counter. Otherwise the counter
  // is used and then incremented, so with the counter at 7 the id is 7 and the counter becomes 8.
  notification.id =
      notification.replaces_id != 0 ? notification.replaces_id : desktop.next_notification_++;
  bool activate = false;
  {
    std::lock_guard lock(desktop.mutex_);
    desktop.notifications_.push_back(notification);
    activate = std::exchange(desktop.activate_during_notify_, false);
  }
  // Activate(1, 2) goes out asynchronously with no reply handler and is flushed before the Notify
  // answer. The item therefore receives Activate while its Notify call is still waiting.
  if (activate) {
    r = sd_bus_call_method_async(desktop.bus_, nullptr, desktop.Service().c_str(), kItemPath,
                                 kItemInterface, "Activate", nullptr, nullptr, "ii", 1, 2);
    if (r >= 0)
      r = sd_bus_flush(desktop.bus_);
    if (r < 0)
      return r;
  }
  return desktop.Answer(message, [id = notification.id](sd_bus_message* call) {
    return sd_bus_reply_method_return(call, "u", id);
  });
}

// Any id is accepted and recorded. NotificationClosed with reason 3 is broadcast before the method
// reply is sent.
int FakeDesktop::OnCloseNotification(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& desktop = *static_cast<FakeDesktop*>(userdata);
  std::uint32_t id = 0;
  const int r = sd_bus_message_read(message, "u", &id);
  if (r < 0)
    return r;
  {
    std::lock_guard lock(desktop.mutex_);
    desktop.closed_by_program_.push_back(id);
  }
  sd_bus_emit_signal(desktop.bus_, kNotificationsPath, kNotificationsName, "NotificationClosed",
                     "uu", id, 3u);
  return sd_bus_reply_method_return(message, "");
}

int FakeDesktop::OnGetCapabilities(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& desktop = *static_cast<FakeDesktop*>(userdata);
  {
    std::lock_guard lock(desktop.mutex_);
    // The request is counted even when its answer is held.
    ++desktop.capability_requests_;
  }
  // The markup setting is captured when the request arrives, so a held answer keeps that setting
  // even if it changes before release.
  return desktop.Answer(message, [markup = desktop.markup_](sd_bus_message* call) {
    if (markup)
      return sd_bus_reply_method_return(call, "as", 3, "actions", "body", "body-markup");
    return sd_bus_reply_method_return(call, "as", 2, "actions", "body");
  });
}

int FakeDesktop::OnGetServerInformation(sd_bus_message* message, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(message, "ssss", "fake desktop", "tests", "1", "1.2");
}

// The revision only ever rises through max, so an older LayoutUpdated cannot lower it. The member
// of every matched signal is recorded, and returning 0 lets other handlers see the message too.
int FakeDesktop::OnItemSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto& desktop = *static_cast<FakeDesktop*>(userdata);
  const std::string member = sd_bus_message_get_member(message);
  if (member == "LayoutUpdated") {
    std::uint32_t revision = 0;
    if (sd_bus_message_read(message, "u", &revision) >= 0)
      desktop.layout_revision_ = std::max(desktop.layout_revision_, revision);
  }
  std::lock_guard lock(desktop.mutex_);
  desktop.item_signals_.push_back(member);
  return 0;
}

}  // namespace Quillbeacon::Testing
