/*
 * Keeps one process-wide clipboard in a leaked singleton guarded by a single mutex. OpenClipboard
 * records the opening thread and window. The data calls and CloseClipboard work only for that
 * thread, while the query calls need no open clipboard. EmptyClipboard and SetClipboardData mark
 * the content changed. CloseClipboard then posts WM_CLIPBOARDUPDATE to each listener and drops
 * those that can no longer receive it. Window liveness is checked through IsWindow, so a closed or
 * destroyed window never blocks the clipboard or remains its owner.
 */
#include "Platform/Windowing/Clipboard.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "Platform/System/MachineFacts.h"

namespace Quillbeacon::Platform {
namespace {

struct ClipboardState {
  // Reversing the order could deadlock against code that holds the window lock and calls in here.
  std::mutex lock;  // taken before the window lock (IsWindow), never the other way round
  DWORD open_thread = 0;
  HWND open_window = nullptr;
  bool changed = false;
  HWND owner = nullptr;
  std::map<UINT, ClipboardData> data;
  std::vector<HWND> listeners;
};

ClipboardState& State() {
  // Deliberately leaked so no static destructor runs while another thread still uses it.
  static auto* state = new ClipboardState;  // never destroyed: threads may use it during exit
  return *state;
}

// True when the calling thread has the clipboard open. Caller holds the lock.
bool IsOpenOnThisThread(const ClipboardState& state) {
  // An open_thread of 0 means closed.
  if (state.open_thread != 0 && state.open_thread == GetCurrentThreadId())
    return true;
  SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
  return false;
}

}  // namespace

bool OpenClipboard(HWND window) {
  if (window != nullptr && !IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  const DWORD self = GetCurrentThreadId();
  // An opener whose window has been destroyed no longer holds the clipboard, so another thread may
  // take it over.
  const bool held_elsewhere = state.open_thread != 0 && state.open_thread != self &&
                              (state.open_window == nullptr || IsWindow(state.open_window));
  if (held_elsewhere) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Reopening on the same thread keeps a pending change, so the eventual close still notifies
  // listeners.
  if (state.open_thread != self)
    state.changed = false;
  state.open_thread = self;
  state.open_window = window;
  return true;
}

bool CloseClipboard() {
  std::vector<HWND> to_notify;
  {
    ClipboardState& state = State();
    std::lock_guard lock(state.lock);
    if (!IsOpenOnThisThread(state))
      return false;
    state.open_thread = 0;
    state.open_window = nullptr;
    // Copied under the lock and posted afterwards, so PostMessageW never runs while the clipboard
    // lock is held.
    if (state.changed)
      to_notify = state.listeners;
    state.changed = false;
  }
  // Posted outside the clipboard's lock; a listener that is gone is dropped.
  for (HWND listener : to_notify) {
    if (!PostMessageW(listener, WM_CLIPBOARDUPDATE, 0, 0)) {
      ClipboardState& state = State();
      std::lock_guard lock(state.lock);
      std::erase(state.listeners, listener);
    }
  }
  return true;
}

bool EmptyClipboard() {
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  if (!IsOpenOnThisThread(state))
    return false;
  state.data.clear();
  // The owner is the opening window, which is null when opened for no window.
  state.owner = state.open_window;
  state.changed = true;
  return true;
}

bool SetClipboardData(UINT format, ClipboardData data) {
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  if (!IsOpenOnThisThread(state))
    return false;
  // Format 0 is reserved as the start and end marker of EnumClipboardFormats.
  if (format == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  state.data[format] = std::move(data);
  state.changed = true;
  return true;
}

const ClipboardData* GetClipboardData(UINT format) {
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  if (!IsOpenOnThisThread(state))
    return nullptr;
  const auto entry = state.data.find(format);
  if (entry == state.data.end()) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  // Points into the map, so it is invalidated once EmptyClipboard erases the entry.
  return &entry->second;
}

bool IsClipboardFormatAvailable(UINT format) {
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  return state.data.count(format) != 0;
}

int CountClipboardFormats() {
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  return static_cast<int>(state.data.size());
}

UINT EnumClipboardFormats(UINT format) {
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  // The map is ordered, so upper_bound gives the next format; with {1, 13, 15}, 0 gives 1, 1 gives
  // 13, and 15 gives 0.
  const auto next = state.data.upper_bound(format);
  if (next == state.data.end()) {
    // Setting success lets a caller tell the end of the list from a failure.
    SetLastError(ERROR_SUCCESS);
    return 0;
  }
  return next->first;
}

HWND GetOpenClipboardWindow() {
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  return state.open_thread != 0 ? state.open_window : nullptr;
}

HWND GetClipboardOwner() {
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  // A destroyed owner window is reported as no owner.
  return state.owner != nullptr && IsWindow(state.owner) ? state.owner : nullptr;
}

bool AddClipboardFormatListener(HWND window) {
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  // A new window may reuse the address of a destroyed listener; drop the dead ones first.
  std::erase_if(state.listeners, [](HWND listener) { return !IsWindow(listener); });
  if (std::find(state.listeners.begin(), state.listeners.end(), window) == state.listeners.end())
    state.listeners.push_back(window);
  return true;
}

bool RemoveClipboardFormatListener(HWND window) {
  ClipboardState& state = State();
  std::lock_guard lock(state.lock);
  // std::erase returns how many were removed, so 0 means the window was not registered.
  if (std::erase(state.listeners, window) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace Quillbeacon::Platform
