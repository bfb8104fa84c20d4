/*
 * Publishes one Windows-style notification icon as a StatusNotifierItem on the session bus. Notify
 * takes Shell_NotifyIcon-style requests on the owning thread and hands them to Add, Modify,
 * EndIcon or a version change, then runs Rearm. Add claims a bus name, registers the item and menu
 * vtables with this State as userdata, and asks the watcher to take the name; only after that
 * succeeds does the new Icon become `icon`. Every bus callback works on that single icon and
 * answers with an unknown-object error when there is none.
 */
#include "Platform/Shell/SessionNotifyAreaState.h"

#include <cstdlib>

#include "LibCommon/DebugLog.h"
#include "Platform/Base/ProcessFacts.h"
#include "Platform/Windowing/Icons.h"

namespace Quillbeacon::Platform {

using namespace detail;

namespace detail {

// The reply error for property reads and method calls that arrive while no icon is published.
int NoIcon(sd_bus_error* error) {
  return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_OBJECT, "The icon is gone.");
}

}  // namespace detail

namespace {

using State = SessionNotifyArea::State;

// Every property is answered by ItemProperty, which switches on the property's name;
// SecondaryActivate and Scroll are accepted and do nothing.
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

// An icon's images as IconPixmap wants them: (width, height, ARGB bytes in network order).
int AppendPixmaps(sd_bus_message* reply, HICON icon) {
  // r keeps the first failure: after it, the remaining images append nothing and the outer array
  // is left unclosed.
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const IconImage& image : GetIconImages(icon)) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(image.pixels.size() * 4);
    for (const std::uint32_t pixel : image.pixels) {
      // Most significant byte first: the pixel 0xFF102030 becomes the bytes FF 10 20 30.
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

}  // namespace

bool SessionNotifyArea::State::Notify(DWORD message, const NOTIFYICONDATAW& data) {
  // Only the thread recorded in `thread` may change the icon.
  if (GetCurrentThreadId() != thread)
    return Fail(ERROR_ACCESS_DENIED);
  if (!IsWindow(data.hWnd))
    return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // The window is recorded even when the request then fails.
  users.insert(data.hWnd);
  bool done = false;
  if (message == NIM_ADD) {
    done = Add(data);
  } else if (message > NIM_SETVERSION) {
    done = Fail(ERROR_INVALID_PARAMETER);
  } else if (!icon || icon->window != data.hWnd || icon->id != data.uID) {
    // NOT_FOUND means the bus and watcher are there but this window and id have no icon; TIMEOUT
    // means nothing could be published at all.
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
    // Only 0, NOTIFYICON_VERSION and NOTIFYICON_VERSION_4 are kept; PostEvent shapes the
    // callback's parameters by this version.
    done = Fail(ERROR_INVALID_PARAMETER);
  } else {
    icon->version = data.uVersion;
    done = true;
  }
  // Rearm runs after every request, whatever its outcome; saving the last error around it keeps
  // the error the request left for the caller.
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
  // A State holds one icon: the same window and id again gets ERROR_ALREADY_EXISTS, any other icon
  // ERROR_NOT_SUPPORTED.
  if (icon) {
    return Fail(icon->window == data.hWnd && icon->id == data.uID ? ERROR_ALREADY_EXISTS
                                                                  : ERROR_NOT_SUPPORTED);
  }
  auto added = std::make_unique<Icon>();
  added->window = data.hWnd;
  added->id = data.uID;
  // The serial keeps each name distinct within the process, e.g. pid 4242 with serial 3 gives
  // "org.kde.StatusNotifierItem-4242-3".
  added->serial = next_serial++;
  added->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                    std::to_string(added->serial);
  Modify(*added, data);  // no signals yet: nothing shows it
  sd_bus_slot* slot = nullptr;
  // Both vtables get `this`, not the Icon, so callbacks always look up whatever `icon` is current;
  // the slots are kept in the new Icon.
  int r = sd_bus_add_object_vtable(bus.get(), &slot, kItemPath, kItemInterface, kItemVtable, this);
  added->item.reset(slot);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus.get(), &slot, kMenuPath, kMenuInterface, kMenuVtable, this);
    added->menu.reset(slot);
  }
  if (r >= 0)
    r = sd_bus_request_name(bus.get(), added->bus_name.c_str(), 0);
  // A failure in any of the three publishing steps ends here, and `added` is dropped on return.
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
    // The name was already taken, so it is given back before giving up.
    sd_bus_release_name_async(bus.get(), nullptr, added->bus_name.c_str(), nullptr, nullptr);
    LogAbsence(L"the status notifier watcher did not take the icon: " + error.Text(r));
    return Fail(ERROR_TIMEOUT);
  }
  absence_logged = false;
  icon = std::move(added);
  // Modify skipped the balloon for the staged icon because it was not yet shown; it is shown now.
  if (data.uFlags & NIF_INFO)
    ShowBalloon(*icon, data);
  return true;
}

void SessionNotifyArea::State::Modify(Icon& target, const NOTIFYICONDATAW& data) {
  // True only for the published icon on a live bus; Add's staged icon gets its fields set without
  // any signal.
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
    // Only bits in dwStateMask change: with state 0, mask NIS_HIDDEN and dwState NIS_HIDDEN, the
    // result is NIS_HIDDEN.
    const DWORD state = (target.state & ~data.dwStateMask) | (data.dwState & data.dwStateMask);
    // NewStatus goes out only when the hidden bit flips, and it carries the new Status value.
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
  // Taken out of `icon` first, so the callbacks and Present's menu loop already find no icon (or a
  // different serial).
  const std::unique_ptr<Icon> ended = std::move(icon);
  if (ended->phase == MenuPhase::kTracking)
    PostMessageW(ended->window, WM_NULL, 0, 0);  // wakes the menu's loop to see it is over
  // Without a bus, the name is not released.
  if (bus)
    sd_bus_release_name_async(bus.get(), nullptr, ended->bus_name.c_str(), nullptr, nullptr);
}

// The hosts have lost the icon (the watcher or the bus went away): it keeps its record and takes
// changes, shown by no host, until its window adds it again; a menu open on it is closed.
void SessionNotifyArea::State::ParkIcon() {
  if (!icon)
    return;
  // A menu being tracked ends with no choice; one still opening is marked dismissed, so Present
  // returns at once instead of tracking it.
  if (icon->phase == MenuPhase::kTracking && !icon->answered)
    Finish(*icon, 0);
  else if (icon->phase == MenuPhase::kOpening)
    icon->dismissed = true;
}

void SessionNotifyArea::State::PostEvent(const Icon& target, UINT event, POINTL anchor) {
  // With no callback message set through NIF_MESSAGE, the window hears of no events.
  if (target.callback_message == 0)
    return;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  GetNotifyIconEventParams(target.version, target.id, event, anchor, wparam, lparam);
  PostMessageW(target.window, target.callback_message, wparam, lparam);
}

int SessionNotifyArea::State::ItemProperty(sd_bus*, const char*, const char*, const char* property,
                                           sd_bus_message* reply, void* userdata,
                                           sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  // Every property needs the published icon.
  if (!state.icon)
    return NoIcon(error);
  const Icon& shown = *state.icon;
  const std::string_view name = property;
  if (name == "Category")
    return sd_bus_message_append(reply, "s", "ApplicationStatus");
  // Id and Title both report app_name.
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
    // The tool tip is built from an empty icon name, pixmaps from a null icon, the tip text as its
    // title and an empty description.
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
  // IconThemePath, IconName, OverlayIconName, AttentionIconName and AttentionMovieName all end
  // here.
  return sd_bus_message_append(reply, "s", "");  // the names of themed icons: none
}

int SessionNotifyArea::State::OnActivate(sd_bus_message* message, void* userdata,
                                         sd_bus_error* error) {
  State& state = *static_cast<State*>(userdata);
  POINTL anchor;
  // The arguments are read before the icon check, so a malformed call gets the read's error.
  const int r = sd_bus_message_read(message, "ii", &anchor.x, &anchor.y);
  if (r < 0)
    return r;
  if (!state.icon)
    return NoIcon(error);
  // A host's click reaches the window as NIN_SELECT at the host's coordinates.
  state.PostEvent(*state.icon, NIN_SELECT, anchor);
  return sd_bus_reply_method_return(message, "");
}

int SessionNotifyArea::State::OnIgnored(sd_bus_message* message, void*, sd_bus_error*) {
  // An empty reply, so the host sees the call succeed.
  return sd_bus_reply_method_return(message, "");
}

}  // namespace Quillbeacon::Platform
