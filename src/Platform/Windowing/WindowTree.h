#pragma once
// The tree of windows, in-process: each window's parent and children, its place and size,
// whether it is shown, its pixels, and which window is in the foreground and which has the
// keyboard focus. Windows of other programs (a photo viewer's, for one) are modelled as windows
// that tests make here.
//
// Differences from Windows, kept small on purpose:
// - A window has no frame: its client area is its whole rectangle. Places and sizes are what
//   CreateWindowExW and SetWindowPos give; no WM_*POS* messages are sent.
// - A child belongs to its parent's thread and is destroyed with its parent. A window made
//   with WS_POPUP or WS_CAPTION (not WS_CHILD) and a parent is owned by it (GetWindow with
//   GW_OWNER), as on Windows, but is not destroyed with its owner; GA_ROOTOWNER answers the root.
//   The order of siblings (and of top-level windows) is the order of creation, later ones lying
//   above earlier ones.
// - A window is painted only while it is shown and invalid: its thread's message loop hands out
//   one WM_PAINT per invalidation (the window is valid again whether or not it calls
//   BeginPaint), before timers, and is not woken for it; RedrawWindow with RDW_UPDATENOW paints
//   at once. A window becomes invalid when it is shown, resized or redrawn. Its pixels are
//   32-bit ARGB, 0 until painted and again after a change of size.
// - The foreground window and the focus are one each for the process; any thread may set
//   them, and nothing is sent when they change.
// - A minimised window is only marked so: it keeps its place and size, and counts as shown.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Platform {

// Windows' TRUE and FALSE are 1 and 0 (not named here: glib's macros take those names).
using BOOL = int;

inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr DWORD WS_TABSTOP = 0x00010000;

// Null for a top-level window and for a window that is gone.
HWND GetParent(HWND window);
inline constexpr UINT GA_PARENT = 1;
inline constexpr UINT GA_ROOT = 2;
inline constexpr UINT GA_ROOTOWNER = 3;
HWND GetAncestor(HWND window, UINT flags);

// The first child of `parent` after `child_after` (null: from the first child) whose class
// (without regard to ASCII case) and title match; a null class or title matches any. With a
// null parent, the top-level windows are searched.
HWND FindWindowExW(HWND parent, HWND child_after, const wchar_t* class_name, const wchar_t* title);

// Calls the function for each top-level window of the process, in the order of creation,
// until it answers 0. The list is taken first, so a window destroyed meanwhile is still handed
// over (and is then no window). Answers 1 when the list ran to its end.
using WNDENUMPROC = BOOL (*)(HWND window, LPARAM lParam);
BOOL EnumWindows(WNDENUMPROC function, LPARAM lParam);

// Announces the top-level windows of the process that come and go (those EnumWindows lists):
// the function runs on the thread that made or destroyed the window, once it is listed
// (`created`) or once it is gone, with no lock of the window layer held. It must not block:
// it takes note, or posts its work. Answers the watch's id, never 0; any thread may end it.
// A function copied out for a call in flight may still run once after its watch has ended.
using WindowListFunction = std::function<void(HWND window, bool created)>;
UINT_PTR WatchWindowList(WindowListFunction function);
bool UnwatchWindowList(UINT_PTR watch);

// The window's rectangle in screen coordinates. False with ERROR_INVALID_WINDOW_HANDLE for a
// window that is gone, as for the calls below.
bool GetWindowRect(HWND window, RECT* rect);
// (0, 0, width, height).
bool GetClientRect(HWND window, RECT* rect);
bool ScreenToClient(HWND window, POINT* point);

inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
// Moves and sizes the window (x and y in the parent's client coordinates); `insert_after` is
// taken for the call's shape only, as the order of windows does not change.
bool SetWindowPos(HWND window, HWND insert_after, int x, int y, int width, int height, UINT flags);

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;
// Shows or hides the window (WS_VISIBLE of its style); every command but SW_HIDE shows it.
// SW_MINIMIZE and SW_SHOWMINIMIZED also minimise it, SW_SHOWNORMAL and SW_RESTORE restore it;
// SW_SHOW and SW_HIDE leave that as it is. Answers whether it was shown before.
bool ShowWindow(HWND window, int command);
// Minimised (WS_MINIMIZE of its style); false for a window that is gone.
bool IsIconic(HWND window);
// Shown, and so are all its parents.
bool IsWindowVisible(HWND window);

// The deepest shown window whose rectangle holds the screen point; null over none.
HWND WindowFromPoint(POINT point);

// Makes the window's root the foreground window. False while the foreground is locked and for
// a window that is gone.
bool SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
inline constexpr UINT LSFW_LOCK = 1;
inline constexpr UINT LSFW_UNLOCK = 2;
// While locked, SetForegroundWindow fails, as when another program holds the foreground.
bool LockSetForegroundWindow(UINT code);
// Gives the window the keyboard focus (null: no window has it) and answers the window that had
// it. For a window that is gone: null with ERROR_INVALID_WINDOW_HANDLE, the focus unchanged.
HWND SetFocus(HWND window);
HWND GetFocus();

// A disabled window takes no input; the page windows disable their opener while a modal popup
// is open. Answers whether the window was disabled before.
bool EnableWindow(HWND window, BOOL enable);
bool IsWindowEnabled(HWND window);
// Puts the window above its siblings.
bool BringWindowToTop(HWND window);
inline constexpr UINT GW_OWNER = 4;
inline constexpr UINT GW_CHILD = 5;
// The owner, or the first child; null when there is none or the window is gone.
HWND GetWindow(HWND window, UINT command);

// Painting.
struct DeviceContext;
using HDC = DeviceContext*;
struct PAINTSTRUCT {
  HDC hdc = nullptr;
  bool fErase = false;
  RECT rcPaint;
};

inline constexpr UINT RDW_INVALIDATE = 0x0001;
inline constexpr UINT RDW_ERASE = 0x0004;
inline constexpr UINT RDW_UPDATENOW = 0x0100;
// The whole window: the model has no update rectangles or regions.
bool RedrawWindow(HWND window, UINT flags);
// A device context for the window's pixels until EndPaint; null for a window that is gone.
HDC BeginPaint(HWND window, PAINTSTRUCT* paint);
bool EndPaint(HWND window, const PAINTSTRUCT* paint);
// Copies a top-down 32-bit image of width × height pixels to the device context at (x, y),
// cut to the window. Answers the number of rows given, or 0 for a device context whose window
// is gone.
int SetDIBitsToDevice(HDC dc, int x, int y, int width, int height, const std::uint32_t* pixels);

// What the window shows: its pixels, rows from the top, width × height of them. Empty for a
// window that is gone. Tests read the screen through this.
std::vector<std::uint32_t> GetWindowPixels(HWND window);

namespace detail {

// Hooks of the window layer (Windowing.cpp). The tree's lock is taken after the window
// layer's, never the other way round.
void AddTreeWindow(HWND window, HWND parent, HWND owner, DWORD thread_id,
                   const std::wstring& class_name, const std::wstring& title, DWORD style,
                   const RECT& rect);
void SetTreeWindowTitle(HWND window, const std::wstring& title);
std::vector<HWND> TreeChildren(HWND window);
void RemoveTreeWindow(HWND window);
// Whether the window itself is shown (WS_VISIBLE).
bool IsTreeWindowShown(HWND window);
// Whether the window is minimised (WS_MINIMIZE).
bool IsTreeWindowMinimized(HWND window);
// A shown and invalid window of the thread, now valid again, for WM_PAINT; null for none.
HWND TakeWindowToPaint(DWORD thread_id);

}  // namespace detail

}  // namespace Quillbeacon::Platform
