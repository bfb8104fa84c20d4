#pragma once
// Keyboard and pointer input, in-process, for the window tree (WindowTree.h).
//
// - SendInput turns keyboard inputs into WM_KEYDOWN and WM_KEYUP, posted to the window with
//   the keyboard focus (without one, to the foreground window; without that, nowhere) the way
//   the system posts them. Other kinds of input are not modelled and are not inserted.
// - The pointer moves only by SetCursorPos: the shown window under it gets WM_MOUSEMOVE, and a
//   window that asked TrackMouseEvent for a leave notice gets WM_MOUSELEAVE once the pointer is
//   no longer over it (at once, when it is not over it at the time of asking).
// - Buttons are not modelled: a test posts WM_LBUTTONDOWN and the like itself, as the system
//   would post them to the window under the pointer.

#include <cstdint>

#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Platform {

inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_MOUSELEAVE = 0x02A3;

inline constexpr UINT VK_RETURN = 0x0D;
inline constexpr UINT VK_CONTROL = 0x11;
inline constexpr UINT VK_SPACE = 0x20;

inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;

struct KEYBDINPUT {
  std::uint16_t wVk = 0;
  std::uint16_t wScan = 0;
  DWORD dwFlags = 0;
  DWORD time = 0;
  std::uintptr_t dwExtraInfo = 0;
};
// Only the keyboard member of Windows' union.
struct INPUT {
  DWORD type = INPUT_KEYBOARD;
  KEYBDINPUT ki;
};

// Answers how many inputs were inserted, in order, stopping at the first that is not: 0 with
// ERROR_INVALID_PARAMETER when `size` is not sizeof(INPUT), and with ERROR_ACCESS_DENIED while
// input is refused. A key message's lParam holds a repeat count of 1, the scan code in bits 16
// to 23 and, for a key going up, bits 30 and 31.
UINT SendInput(UINT count, const INPUT* inputs, int size);
// While one exists, SendInput inserts nothing, as when the system keeps a program's input from a
// window of higher privilege.
class InputRefusal {
 public:
  InputRefusal();
  ~InputRefusal();
  InputRefusal(const InputRefusal&) = delete;
  InputRefusal& operator=(const InputRefusal&) = delete;
};

// The scan code of a virtual key on a U.S. keyboard (letters, digits and the keys named
// above); 0 for another key or another kind of mapping.
inline constexpr UINT MAPVK_VK_TO_VSC = 0;
UINT MapVirtualKeyW(UINT code, UINT map_type);

// Screen coordinates. The pointer starts at (0, 0).
bool SetCursorPos(int x, int y);
bool GetCursorPos(POINT* point);

inline constexpr DWORD TME_LEAVE = 0x0002;
struct TRACKMOUSEEVENT {
  DWORD cbSize = sizeof(TRACKMOUSEEVENT);
  DWORD dwFlags = 0;
  HWND hwndTrack = nullptr;
  DWORD dwHoverTime = 0;
};
// Only TME_LEAVE: false with ERROR_INVALID_PARAMETER for other flags or a bad size, and with
// ERROR_INVALID_WINDOW_HANDLE for a window that is gone.
bool TrackMouseEvent(TRACKMOUSEEVENT* track);

}  // namespace Quillbeacon::Platform
