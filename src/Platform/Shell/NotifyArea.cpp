/*
 * Serves Shell_NotifyIconW from an in-process model unless a back end has been set, in which case
 * calls go straight to that back end. The model currently in place sits behind an atomic pointer.
 * NotificationArea swaps in a fresh model and restores the previous one when it ends; the
 * process's own model is never deleted. Each operation works under the model's mutex. Anything
 * that sends a window message copies what it needs under the lock and sends only after releasing
 * it.
 */
#include "Platform/Shell/NotifyArea.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace Quillbeacon::Platform {

// All fields are guarded by the mutex. The icons are keyed by window and id, the calls form a log
// of model calls, and the users are the windows that passed the IsWindow check.
struct NotificationAreaState {
  std::mutex mutex;
  bool running = true;
  std::map<std::pair<HWND, UINT>, NotifyIconState> icons;
  std::vector<NotifyIconCall> calls;
  std::set<HWND> users;
};

namespace {

using Area = NotificationAreaState;

// The process's area is created once and never deleted, so it stays valid after every
// NotificationArea has ended.
std::atomic<Area*>& InPlace() {
  static auto* process = new Area;
  static std::atomic<Area*> in_place{process};
  return in_place;
}

Area& GetArea() {
  return *InPlace().load();
}

// The release store in SetNotifyAreaBackEnd pairs with the acquire load in Shell_NotifyIconW, so a
// back end that is seen is also fully made.
std::atomic<NotifyAreaBackEnd*> back_end_in_place{nullptr};

// Passing the array's extent means reading stops at the field's end even when the field has no
// terminator.
template <std::size_t N>
std::wstring ReadText(const char16_t (&field)[N]) {
  return ReadNotifyIconText(field, N);
}

void Apply(NotifyIconState& icon, const NOTIFYICONDATAW& data) {
  if (data.uFlags & NIF_MESSAGE)
    icon.callback_message = data.uCallbackMessage;
  if (data.uFlags & NIF_ICON)
    icon.icon = data.hIcon;
  if (data.uFlags & NIF_TIP)
    icon.tip = ReadText(data.szTip);
  // Only the masked bits change: state 0b01 with mask 0b11 and dwState 0b10 gives 0b10.
  if (data.uFlags & NIF_STATE)
    icon.state = (icon.state & ~data.dwStateMask) | (data.dwState & data.dwStateMask);
  if (data.uFlags & NIF_INFO) {
    NotifyBalloon balloon;
    balloon.text = ReadText(data.szInfo);
    // NIF_INFO is handled last, so returning early here skips nothing else.
    if (balloon.text.empty()) {
      icon.balloon.reset();  // an empty text takes the balloon away
      return;
    }
    balloon.title = ReadText(data.szInfoTitle);
    balloon.timeout = data.uTimeout;
    balloon.info_flags = data.dwInfoFlags;
    // Without hBalloonIcon, the record's hIcon is used only for the user style, and it is used
    // even when NIF_ICON is not set.
    if (data.hBalloonIcon != nullptr)
      balloon.icon = data.hBalloonIcon;
    else if ((data.dwInfoFlags & 0x0F) == NIIF_USER)
      balloon.icon = data.hIcon;
    icon.balloon = balloon;
    icon.balloons.push_back(std::move(balloon));
  }
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace

std::wstring ReadNotifyIconText(const char16_t* field, std::size_t size) {
  std::wstring text;
  // Reading stops at the first zero unit or after `size` units, whichever comes first.
  for (std::size_t i = 0; i < size && field[i] != 0; ++i) {
    const char32_t unit = field[i];
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < size && field[i + 1] >= 0xDC00 &&
        field[i + 1] <= 0xDFFF) {
      text += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (field[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      text += L'\uFFFD';
    } else {
      text += static_cast<wchar_t>(unit);
    }
  }
  return text;
}

bool Shell_NotifyIconW(DWORD message, const NOTIFYICONDATAW* data) {
  if (data == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  // With a back end in place, the model is not touched at all: no call is logged and no user is
  // recorded.
  if (NotifyAreaBackEnd* back_end = back_end_in_place.load(std::memory_order_acquire))
    return back_end->Notify(message, *data);
  Area& area = GetArea();
  std::lock_guard lock(area.mutex);
  // The call is logged before any check, so failed calls also appear, with succeeded left false.
  NotifyIconCall& call = area.calls.emplace_back();
  call.message = message;
  call.window = data->hWnd;
  call.id = data->uID;
  call.flags = data->uFlags;
  call.version = data->uVersion;
  if (!IsWindow(data->hWnd))
    return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // Users are recorded even while the area is away, so bringing it back tells them too.
  area.users.insert(data->hWnd);
  if (!area.running)
    return Fail(ERROR_TIMEOUT);

  const auto key = std::make_pair(data->hWnd, data->uID);
  auto found = area.icons.find(key);
  if (message == NIM_ADD) {
    if (found != area.icons.end())
      return Fail(ERROR_ALREADY_EXISTS);
    Apply(area.icons[key], *data);
  } else if (message > NIM_SETVERSION) {
    return Fail(ERROR_INVALID_PARAMETER);
  } else if (found == area.icons.end()) {
    return Fail(ERROR_NOT_FOUND);
  } else if (message == NIM_MODIFY) {
    Apply(found->second, *data);
  } else if (message == NIM_DELETE) {
    area.icons.erase(found);
  } else if (message == NIM_SETFOCUS) {
    ++found->second.focus_count;
  } else {
    if (data->uVersion != 0 && data->uVersion != NOTIFYICON_VERSION &&
        data->uVersion != NOTIFYICON_VERSION_4) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    found->second.version = data->uVersion;
  }
  // The reference from emplace_back is still valid here because nothing else has been appended
  // under the lock.
  call.succeeded = true;
  return true;
}

std::optional<NotifyIconState> GetNotifyIcon(HWND window, UINT id) {
  Area& area = GetArea();
  std::lock_guard lock(area.mutex);
  const auto found = area.icons.find({window, id});
  if (found == area.icons.end())
    return std::nullopt;
  return found->second;
}

std::vector<NotifyIconCall> GetNotifyIconCalls() {
  Area& area = GetArea();
  std::lock_guard lock(area.mutex);
  return area.calls;
}

bool FireNotifyIconEvent(HWND window, UINT id, UINT event, POINTL anchor) {
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  {
    Area& area = GetArea();
    std::lock_guard lock(area.mutex);
    const auto found = area.icons.find({window, id});
    if (found == area.icons.end() || found->second.callback_message == 0)
      return false;
    NotifyIconState& icon = found->second;
    if (event == NIN_BALLOONHIDE || event == NIN_BALLOONTIMEOUT || event == NIN_BALLOONUSERCLICK)
      icon.balloon.reset();
    message = icon.callback_message;
    GetNotifyIconEventParams(icon.version, id, event, anchor, wparam, lparam);
  }
  // The message is sent after the lock is released, so a window procedure that calls back into the
  // area does not deadlock on the non-recursive mutex.
  SendMessageW(window, message, wparam, lparam);
  return true;
}

void SetNotifyAreaBackEnd(NotifyAreaBackEnd* back_end) {
  back_end_in_place.store(back_end, std::memory_order_release);
}

void GetNotifyIconEventParams(UINT version, UINT id, UINT event, POINTL anchor, WPARAM& wparam,
                              LPARAM& lparam) {
  if (version >= NOTIFYICON_VERSION_4) {
    // For example, an anchor at x=100, y=200 gives wParam 0x00C80064; a negative coordinate keeps
    // only the low 16 bits of its two's-complement form.
    wparam = (static_cast<WPARAM>(anchor.x) & 0xFFFF) | (static_cast<WPARAM>(anchor.y) & 0xFFFF)
                                                            << 16;
    lparam = static_cast<LPARAM>((event & 0xFFFF) | (id & 0xFFFF) << 16);
  } else {
    wparam = id;
    lparam = static_cast<LPARAM>(event);
  }
}

void SetNotificationAreaRunning(bool running) {
  std::vector<HWND> told;
  {
    Area& area = GetArea();
    std::lock_guard lock(area.mutex);
    // A repeated setting returns at once and keeps the icons.
    if (area.running == running)
      return;
    area.running = running;
    // Icons are cleared both when the area goes away and when it comes back, so windows must add
    // theirs again.
    area.icons.clear();
    if (running)
      told.assign(area.users.begin(), area.users.end());
  }
  const UINT created = RegisterWindowMessageW(L"TaskbarCreated");
  for (HWND window : told) {
    if (IsWindow(window))
      SendMessageW(window, created, 0, 0);
  }
}

// exchange returns the area that was in place, and the destructor restores it; this is why
// instances must end in reverse order of creation.
NotificationArea::NotificationArea()
    : area_(std::make_unique<NotificationAreaState>()),
      previous_(InPlace().exchange(area_.get())) {}

NotificationArea::~NotificationArea() {
  InPlace().store(previous_);
}

}  // namespace Quillbeacon::Platform
