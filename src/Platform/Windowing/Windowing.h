#pragma once
// Windows, messages and the message loop, in-process: per-thread message queues, window objects
// with class names and styles (Windows numbers kept), posted and sent messages, timers on the
// process clock, registered message numbers and the quit message.
//
// Differences from Windows, kept small on purpose:
// - A window's procedure is given at creation (a function object), not through its class.
// - A message sent to a window of another thread blocks the sender until the owner thread has
//   handled it inside GetMessageW; a thread waiting on its own send still handles messages sent
//   to it, so two threads sending to each other do not deadlock. When the owner thread ends or
//   the window is destroyed first, the send answers 0.
// - WM_TIMER is generated when a timer is due and nothing else is queued, as on Windows. Timers
//   follow the process clock (LibCommon/Clock.h), so a test's manual clock drives them.
// - A thread's posted messages to a window that is destroyed are dropped.
// - Windows of another process are reached only through a class that process shares
//   (ShareWindowClass below; see CrossProcess.h for the channel).
// - A thread's message loop also serves the file descriptors the thread watches
//   (WatchDescriptor below), so a connection to a desktop service needs no thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Base/Errors.h"

namespace Quillbeacon::Platform {

struct WindowObject;
using HWND = WindowObject*;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT WM_GETICON = 0x007F;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;
inline constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr WPARAM HTCAPTION = 2;

inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_DLGFRAME = 0x00400000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_THICKFRAME = 0x00040000;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
inline constexpr DWORD CS_VREDRAW = 0x0001;
inline constexpr DWORD CS_HREDRAW = 0x0002;
inline constexpr DWORD CS_DBLCLKS = 0x0008;

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

struct POINTL {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend constexpr bool operator==(const POINTL&, const POINTL&) = default;
};
using POINT = POINTL;

struct RECT {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend constexpr bool operator==(const RECT&, const RECT&) = default;
};

struct COPYDATASTRUCT {
  std::uintptr_t dwData = 0;
  DWORD cbData = 0;
  const void* lpData = nullptr;
};

using WindowProcedure = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Registers a window class by name (compared without regard to ASCII case). False with
// ERROR_CLASS_ALREADY_EXISTS (1410) when the name is taken.
bool RegisterClassW(const wchar_t* class_name, DWORD class_style);

// Creates a window owned by the calling thread; WM_CREATE reaches the procedure first. Null
// with ERROR_CLASS_DOES_NOT_EXIST for an unknown class.
HWND CreateWindowExW(DWORD ex_style, const wchar_t* class_name, const wchar_t* title, DWORD style,
                     HWND parent, WindowProcedure procedure);
// The same with the window's place: x and y in the parent's client coordinates (the screen's
// for a top-level window), see WindowTree.h. A child belongs to its parent's thread here: a
// parent of another thread fails with ERROR_ACCESS_DENIED.
HWND CreateWindowExW(DWORD ex_style, const wchar_t* class_name, const wchar_t* title, DWORD style,
                     int x, int y, int width, int height, HWND parent, WindowProcedure procedure);

// Only the owner thread may destroy a window: WM_DESTROY reaches the procedure, then its
// children are destroyed, then WM_NCDESTROY reaches it; its timers and queued messages are
// dropped.
bool DestroyWindow(HWND window);
bool IsWindow(HWND window);
// A null text gives an empty title.
bool SetWindowTextW(HWND window, const wchar_t* text);
// The title; empty for a window that is gone.
std::wstring GetWindowTextW(HWND window);
DWORD GetWindowThreadId(HWND window);
// The style it was made with, WS_VISIBLE and WS_MINIMIZE as they are now (see WindowTree.h).
DWORD GetWindowStyle(HWND window);
// The class name; empty with ERROR_INVALID_WINDOW_HANDLE for a window that is gone.
std::wstring GetClassName(HWND window);
// The first live window of that class, in creation order. Without a title, a window of a class
// that another process of the user shares is found next: the answer is then a stand-in handle
// for that process's window, kept for the life of the process, which SendMessageW,
// SendMessageTimeoutW, IsWindow and GetClassName accept. Null when there is none.
HWND FindWindowW(const wchar_t* class_name, const wchar_t* title);

// Makes the windows of a class (registered or not yet) reachable from the user's other
// processes: the first live window of the class in this process listens on a socket in the
// runtime folder until it is destroyed or its thread ends. Only WM_COPYDATA (its bytes copied)
// and registered messages (carried by name, so they arrive as the receiver's own number, with
// wParam and lParam as plain numbers) travel; they are handled on the window's thread inside
// its message loop, like a message sent from another thread. False with the last error set
// when the class cannot be shared now (the runtime folder is unusable, a window of another
// live process already holds the class, or the listener's threads cannot start:
// ERROR_NOT_ENOUGH_MEMORY).
bool ShareWindowClass(const wchar_t* class_name);

bool PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// To a window of another process the wait is bounded (kCrossProcessSendTimeout in
// CrossProcess.h): a receiver that does not take the message in time gives 0 with
// ERROR_TIMEOUT and never gets it; one that took it but did not answer in time gives 0 with
// ERROR_TIMEOUT as well (SendMessageTimeoutW tells the two apart).
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

inline constexpr UINT SMTO_NORMAL = 0x0000;
inline constexpr UINT SMTO_BLOCK = 0x0001;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
// Nonzero once the receiver has the message, with its answer in `result`; for a window of
// another process that took it but did not answer within `milliseconds`, `result` is 0 and the
// last error ERROR_TIMEOUT. 0 with the last error set when the receiver did not get it and
// never will (ERROR_TIMEOUT when `milliseconds` passed before it took the message). The flags
// are taken for the call's shape only. The time limit holds for windows of other processes; a
// window of this process is sent to exactly as SendMessageW does.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT milliseconds, LRESULT* result);
void PostQuitMessage(int exit_code);

// Waits for the next message of the calling thread; false for WM_QUIT (its wParam holds the
// exit code).
bool GetMessageW(MSG* message);
// Takes the next message when there is one; never waits.
bool PeekMessageW(MSG* message);
LRESULT DispatchMessageW(const MSG* message);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Repeating timers. SetTimer with an id the window already uses restarts that timer.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT milliseconds);
bool KillTimer(HWND window, UINT_PTR id);

// The same number for the same name (without regard to case), from 0xC000 on; 0 for an empty
// name.
UINT RegisterWindowMessageW(const wchar_t* name);

// File descriptors served by the calling thread's message loop. GetMessageW and PeekMessageW
// first call the function of every watch whose descriptor is ready for its events (poll(2)
// events; it gets those that occurred) or whose time has come (it gets 0), then take a message;
// while no message is queued GetMessageW sleeps in poll(2) on the watched descriptors, woken by
// messages from other threads as before. `due` follows the process clock, as timers do;
// SteadyTime::max() for none. A function is not called again while it runs (a message loop
// that runs inside it skips it), and what it throws leaves GetMessageW or PeekMessageW.
// Answers the watch's id, never 0. Only the watching thread may change or end a watch; a watch
// ends with its thread.
using WatchTime = std::chrono::steady_clock::time_point;
using DescriptorFunction = std::function<void(short ready_events)>;
UINT_PTR WatchDescriptor(int fd, short events, WatchTime due, DescriptorFunction function);
// False with ERROR_INVALID_PARAMETER for a watch this thread does not have.
bool ChangeDescriptorWatch(UINT_PTR watch, short events, WatchTime due);
bool UnwatchDescriptor(UINT_PTR watch);

}  // namespace Quillbeacon::Platform
