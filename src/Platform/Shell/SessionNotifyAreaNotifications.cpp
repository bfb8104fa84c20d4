/*
 * Turns the balloons that an icon asks for into desktop notifications on the session bus, and
 * turns the notification server's signals back into balloon events for the icon's window.
 * ShowBalloon builds a Balloon from the icon data and parks it in the icon's next_balloon;
 * SendBalloon sends it only while no earlier call is outstanding. Before the first Notify it asks
 * the server's capabilities, and OnCapabilities records whether bodies are read as markup before
 * it sends again. OnNotifyAnswer keeps the returned id and the server's unique name, which
 * OnNotificationSignal then checks before it posts a click, timeout or hide event.
 */
#include "Platform/Shell/SessionNotifyAreaState.h"

#include <cstdlib>

#include "LibCommon/DebugLog.h"
#include "Platform/Windowing/Icons.h"

namespace Quillbeacon::Platform {

using namespace detail;

namespace {

// The body of a notification, for a server that reads it as markup: nothing in it is markup.
std::string EscapeMarkup(std::string_view text) {
  // Only '&', '<' and '>' are replaced, so "a<b & c" becomes "a&lt;b &amp; c"; quotes pass
  // unchanged.
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      // '&' is escaped too, or a literal "&lt;" typed by the user would be shown as "<".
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

std::optional<ImageHint> MakeImageHint(HICON icon) {
  // Picks the image with the largest area; with equal areas the first one is kept because the test
  // is strict. No images gives no hint.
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
  // Each pixel whose bits read 0xAARRGGBB comes out as the four bytes RR GG BB AA, so 0x80FF2010
  // becomes FF 20 10 80.
  for (const std::uint32_t pixel : largest->pixels) {
    for (const int shift : {16, 8, 0, 24})
      hint.rgba.push_back(static_cast<std::uint8_t>(pixel >> shift));
  }
  return hint;
}

// Writes one hints entry "image-data" as (width, height, rowstride, has_alpha, bits per sample,
// channels, bytes). A 32×32 image gives rowstride 128 and 4096 bytes. Stops at the first negative
// result and returns it.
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
  // Closes the struct, the variant and the dict entry, in that order, matching the three
  // containers opened above.
  for (int i = 0; i < 3 && r >= 0; ++i)
    r = sd_bus_message_close_container(message);
  return r;
}

}  // namespace

void SessionNotifyArea::State::ShowBalloon(Icon& target, const NOTIFYICONDATAW& data) {
  Balloon balloon;
  const std::wstring text = ReadNotifyIconText(data.szInfo, std::size(data.szInfo));
  if (text.empty()) {  // takes the balloon away
    balloon.close = true;
  } else {
    balloon.title =
        ToUtf8Lenient(ReadNotifyIconText(data.szInfoTitle, std::size(data.szInfoTitle)));
    balloon.body = ToUtf8Lenient(text);
    // Only the low four bits pick the kind; anything other than info, warning or error leaves the
    // server's default icon.
    const DWORD kind = data.dwInfoFlags & 0x0F;
    balloon.app_icon = kind == NIIF_INFO      ? "dialog-information"
                       : kind == NIIF_WARNING ? "dialog-warning"
                       : kind == NIIF_ERROR   ? "dialog-error"
                                              : "";
    // An explicit balloon icon wins; NIIF_USER falls back to the tray icon itself.
    const HICON image = data.hBalloonIcon != nullptr ? data.hBalloonIcon
                        : kind == NIIF_USER          ? data.hIcon
                                                     : nullptr;
    balloon.image = MakeImageHint(image);
    // Windows shows a balloon for 10 s at least; 0 would be a notification that never expires.
    balloon.timeout =
        data.uTimeout == 0 ? -1 : static_cast<std::int32_t>(std::min<UINT>(data.uTimeout, INT_MAX));
  }
  // Overwrites any balloon still waiting, so only the latest one of a burst reaches the server.
  target.next_balloon = std::move(balloon);
  SendBalloon(target);
}

// Sends the balloon that waits, unless a call for the balloons still waits for its answer. The
// server's capabilities are asked once, before its first notification; the answers come through
// the loop, so a server that hangs holds up only its own notices.
void SessionNotifyArea::State::SendBalloon(Icon& target) {
  // A balloon left waiting here is sent later, when the outstanding call's answer handler calls
  // SendBalloon again.
  if (!bus || target.balloon_call || !target.next_balloon)
    return;
  Balloon balloon = std::move(*target.next_balloon);
  target.next_balloon.reset();
  sd_bus_slot* slot = nullptr;
  // Closing is fire and forget: no slot or handler, so it never blocks the next balloon.
  if (balloon.close) {
    if (target.notification != 0) {
      sd_bus_call_method_async(bus.get(), nullptr, kNotificationsName, kNotificationsPath,
                               kNotificationsName, "CloseNotification", nullptr, nullptr, "u",
                               target.notification);
      target.notification = 0;
    }
    return;
  }
  // The balloon is put back and sent from OnCapabilities. If the call fails, or the answer left
  // the capabilities unknown, it falls through and is sent escaped without asking again.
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
  // Drops the reference to the call on every return below.
  const Message owned_call(call);
  if (r >= 0) {
    // The replaces id is the notification on show, so a new balloon replaces it in place; 0 asks
    // for a new one.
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
  // Forgets the old id, so the next balloon will not try to replace a notification the server may
  // no longer show.
  if (r < 0) {
    QB_LOG(2) << L"Couldn't show a desktop notification: " << FromUtf8Lenient(std::strerror(-r));
    target.notification = 0;
    return;
  }
  // Holding the slot keeps the call alive and blocks further sends until OnNotifyAnswer runs.
  target.balloon_call.reset(slot);
}

int SessionNotifyArea::State::OnCapabilities(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  Icon& target = *state.icon;  // the call ends with its icon
  // Moving the slot out frees it when this handler returns and clears balloon_call, so the
  // SendBalloon below is not blocked by itself.
  const Slot answered = std::move(target.balloon_call);
  char** capabilities = nullptr;
  // On an error reply reads_markup stays unset; the balloon's asked flag stops a second request.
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
    // The next Notify passes this id to replace the notification.
    target.notification = id;
    target.notification_server = sender != nullptr ? sender : "";
    // Another server than the one asked: its capabilities are asked before its next notice.
    if (target.notification_server != state.markup_server)
      state.reads_markup.reset();
  }
  // Sends whatever balloon arrived while this call waited.
  state.SendBalloon(target);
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
  // Any action counts as a click; the action's name is read but not used.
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
  // Cleared first, so a later signal for the same id is ignored and the next balloon is sent as
  // new.
  state.icon->notification = 0;
  state.PostEvent(*state.icon, event);
  return 0;
}

}  // namespace Quillbeacon::Platform
