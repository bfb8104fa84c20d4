#include "Platform/Shell/SessionNotifyAreaState.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "LibCommon/Clock.h"
#include "LibCommon/DebugLog.h"

namespace Quillbeacon::Platform {

using namespace detail;

namespace detail {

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

// Whether a signal comes from `sender`, a unique name or the bus itself. Match rules that name
// a sender keep others' broadcasts away, but not signals sent to the program alone.
bool SentBy(sd_bus_message* message, std::string_view sender) {
  const char* from = sd_bus_message_get_sender(message);
  return from != nullptr && !sender.empty() && sender == from;
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace detail

namespace {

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
