#pragma once
// The clipboard, in-process: one clipboard for the process, opened by one thread at a time (on
// behalf of a window, or of none), holding data by format number, with an owner window and
// format listeners.
//
// As on Windows:
// - OpenClipboard fails while another thread has the clipboard open; the thread that has it
//   open may open it again. A clipboard left open by a window that has since been destroyed
//   counts as closed.
// - EmptyClipboard makes the opening window the owner. The data of a format stays the
//   clipboard's; GetClipboardData answers a view of it that lasts while the clipboard stays open.
// - Listener windows get WM_CLIPBOARDUPDATE posted when the clipboard is closed after its
//   content changed. Destroyed listeners are forgotten.

#include <cstdint>
#include <vector>

#include "Platform/Windowing/Windowing.h"

namespace Quillbeacon::Platform {

inline constexpr UINT WM_CLIPBOARDUPDATE = 0x031D;

inline constexpr UINT CF_TEXT = 1;
inline constexpr UINT CF_BITMAP = 2;
inline constexpr UINT CF_UNICODETEXT = 13;
inline constexpr UINT CF_ENHMETAFILE = 14;
inline constexpr UINT CF_HDROP = 15;

inline constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;

using ClipboardData = std::vector<std::uint8_t>;

// False with ERROR_ACCESS_DENIED while another thread has it open, ERROR_INVALID_WINDOW_HANDLE
// for a window that is gone.
bool OpenClipboard(HWND window);
// False with ERROR_CLIPBOARD_NOT_OPEN unless the calling thread has it open.
bool CloseClipboard();
bool EmptyClipboard();
// Replaces the format's data.
bool SetClipboardData(UINT format, ClipboardData data);
// The format's data; null when the calling thread does not have the clipboard open
// (ERROR_CLIPBOARD_NOT_OPEN) or the format is absent (ERROR_NOT_FOUND).
const ClipboardData* GetClipboardData(UINT format);
// These need no open clipboard.
bool IsClipboardFormatAvailable(UINT format);
int CountClipboardFormats();
// The formats in ascending order: 0 starts, the format after `format` follows, 0 ends.
UINT EnumClipboardFormats(UINT format);
// The window that has the clipboard open; null when it is closed or open for no window.
HWND GetOpenClipboardWindow();
HWND GetClipboardOwner();

// False with ERROR_INVALID_WINDOW_HANDLE for a window that is gone. Adding a window twice keeps
// one registration.
bool AddClipboardFormatListener(HWND window);
// False with ERROR_INVALID_PARAMETER for a window that is not a listener.
bool RemoveClipboardFormatListener(HWND window);

}  // namespace Quillbeacon::Platform
