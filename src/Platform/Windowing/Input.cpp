/*
 * Models keyboard and pointer input in-process, on top of the window tree's queries and
 * PostMessageW. One process-wide Pointer, guarded by its mutex, holds the pointer's screen
 * position, the window under it, the windows waiting for a leave notice and a count of live
 * InputRefusal objects. SendInput checks that count before posting key messages to the focus or
 * foreground window. SetCursorPos updates the shared state under the lock but posts WM_MOUSELEAVE
 * and WM_MOUSEMOVE only after releasing it. TrackMouseEvent either queues a window for a later
 * leave notice or posts one at once.
 */
#include "Platform/Windowing/Input.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "Platform/Windowing/WindowTree.h"

namespace Quillbeacon::Platform {
namespace {

// Shared pointer state; every field is read and written only with `lock` held.
struct Pointer {
  std::mutex lock;
  POINT position;
  HWND over = nullptr;            // the window the last move was told to
  std::vector<HWND> leave_asked;  // windows waiting for WM_MOUSELEAVE
  // Count of live InputRefusal objects, so nested refusals stack and input is refused until the
  // last one ends.
  int input_refusals = 0;
};

Pointer& GetPointer() {
  static auto* pointer = new Pointer;  // never destroyed: threads may use it during exit
  return *pointer;
}

// Packs a client point into a mouse message's lParam, with x in the low 16 bits and y in the high
// 16, each cut to 16 bits: (-1, 2) becomes 0x0002FFFF.
LPARAM PointParam(POINT point) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(point.y & 0xFFFF) << 16) |
                             static_cast<std::uint32_t>(point.x & 0xFFFF));
}

}  // namespace

UINT SendInput(UINT count, const INPUT* inputs, int size) {
  if (size != static_cast<int>(sizeof(INPUT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  {
    Pointer& pointer = GetPointer();
    std::lock_guard lock(pointer.lock);
    // The refusal is checked once before the loop, so a refusal made while the loop runs does not
    // stop it.
    if (pointer.input_refusals > 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  for (UINT i = 0; i < count; ++i) {
    const INPUT& input = inputs[i];
    if (input.type != INPUT_KEYBOARD) {
      SetLastError(ERROR_INVALID_PARAMETER);
      // Inputs before this one were already posted, and answering i reports exactly those.
      return i;
    }
    HWND target = GetFocus();
    if (target == nullptr)
      target = GetForegroundWindow();
    // With neither a focus nor a foreground window, the input is dropped but still counted as
    // inserted.
    if (target == nullptr)
      continue;
    const bool up = (input.ki.dwFlags & KEYEVENTF_KEYUP) != 0;
    // Example: scan code 0x1C going up gives 0xC01C0001, that is a repeat count of 1, the scan
    // code in bits 16 to 23, and bits 30 and 31 set.
    const auto lParam = static_cast<LPARAM>(
        1u | (static_cast<std::uint32_t>(input.ki.wScan & 0xFF) << 16) | (up ? 0xC0000000u : 0u));
    PostMessageW(target, up ? WM_KEYUP : WM_KEYDOWN, input.ki.wVk, lParam);
  }
  return count;
}

InputRefusal::InputRefusal() {
  Pointer& pointer = GetPointer();
  std::lock_guard lock(pointer.lock);
  ++pointer.input_refusals;
}

InputRefusal::~InputRefusal() {
  Pointer& pointer = GetPointer();
  std::lock_guard lock(pointer.lock);
  --pointer.input_refusals;
}

UINT MapVirtualKeyW(UINT code, UINT map_type) {
  if (map_type != MAPVK_VK_TO_VSC)
    return 0;
  // Set 1 scan codes of the U.S. layout, by row.
  static constexpr char kLetters[] = "QWERTYUIOP\0\0\0\0ASDFGHJKL\0\0\0\0\0ZXCVBNM";
  // kLetters lists the letters in scan-code order from Q at 0x10, with NUL padding for the codes
  // between rows, so index plus 0x10 is the scan code: 'A' sits at index 14, giving 0x1E.
  if (code >= 'A' && code <= 'Z') {
    const auto* found =
        std::find(std::begin(kLetters), std::end(kLetters), static_cast<char>(code));
    return 0x10 + static_cast<UINT>(found - std::begin(kLetters));
  }
  // Digits 1 to 9 run on from 0x02, so '5' gives 0x06; '0' comes after '9' at 0x0B.
  if (code >= '1' && code <= '9')
    return 0x02 + (code - '1');
  switch (code) {
    case '0':
      return 0x0B;
    case VK_RETURN:
      return 0x1C;
    case VK_CONTROL:
      return 0x1D;
    case VK_SPACE:
      return 0x39;
    default:
      return 0;
  }
}

bool SetCursorPos(int x, int y) {
  const POINT position{x, y};
  const HWND over = WindowFromPoint(position);
  HWND left = nullptr;
  {
    Pointer& pointer = GetPointer();
    std::lock_guard lock(pointer.lock);
    pointer.position = position;
    // Only a window that asked for a leave notice gets one. Erasing it from leave_asked makes the
    // notice fire once, so the window must call TrackMouseEvent again to get the next one.
    if (pointer.over != over && std::erase(pointer.leave_asked, pointer.over) != 0)
      left = pointer.over;
    pointer.over = over;
  }
  if (left != nullptr)
    PostMessageW(left, WM_MOUSELEAVE, 0, 0);
  // With no shown window under the pointer, no move message is posted.
  if (over != nullptr) {
    POINT client = position;
    ScreenToClient(over, &client);
    PostMessageW(over, WM_MOUSEMOVE, 0, PointParam(client));
  }
  return true;
}

bool GetCursorPos(POINT* point) {
  Pointer& pointer = GetPointer();
  std::lock_guard lock(pointer.lock);
  *point = pointer.position;
  return true;
}

bool TrackMouseEvent(TRACKMOUSEEVENT* track) {
  if (track == nullptr || track->cbSize != sizeof(TRACKMOUSEEVENT) || track->dwFlags != TME_LEAVE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!IsWindow(track->hwndTrack)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  {
    Pointer& pointer = GetPointer();
    std::lock_guard lock(pointer.lock);
    // A window made where a destroyed one was may share its handle: forget those gone first.
    std::erase_if(pointer.leave_asked, [](HWND window) { return !IsWindow(window); });
    // When the window is under the pointer, it is queued at most once. Otherwise the notice is
    // posted straight away, after the lock is released.
    if (WindowFromPoint(pointer.position) == track->hwndTrack) {
      if (std::find(pointer.leave_asked.begin(), pointer.leave_asked.end(), track->hwndTrack) ==
          pointer.leave_asked.end()) {
        pointer.leave_asked.push_back(track->hwndTrack);
      }
      return true;
    }
  }
  PostMessageW(track->hwndTrack, WM_MOUSELEAVE, 0, 0);
  return true;
}

}  // namespace Quillbeacon::Platform
