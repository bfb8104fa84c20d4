#pragma once
// The notification area behind Shell_NotifyIconW: icons by window and id with their callback
// message, icon, tip, state, version and balloons, as Shell_NotifyIconW leaves them.
//
// Unless a back end is in place (SetNotifyAreaBackEnd; SessionNotifyArea.h is the desktop's),
// the area is an in-process model: tests put a fresh one in place (NotificationArea), read an
// icon's state, read the calls made, fire the events the user would cause (clicks, balloon
// clicks and time-outs reach the window as its callback message) and take the area away and
// bring it back ("TaskbarCreated" then reaches every window that has used it).
//
// Texts in the record are UTF-16, as Windows' lengths (a tip of 127 units) count them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Com/Ole.h"
#include "Platform/Windowing/Icons.h"
#include "Platform/Windowing/Input.h"  // the pointer's messages among the events

namespace Quillbeacon::Platform {

// Messages.
inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;
inline constexpr DWORD NIM_SETFOCUS = 3;
inline constexpr DWORD NIM_SETVERSION = 4;

// What a record changes.
inline constexpr UINT NIF_MESSAGE = 0x01;
inline constexpr UINT NIF_ICON = 0x02;
inline constexpr UINT NIF_TIP = 0x04;
inline constexpr UINT NIF_STATE = 0x08;
inline constexpr UINT NIF_INFO = 0x10;

// Balloon flags.
inline constexpr DWORD NIIF_NONE = 0;
inline constexpr DWORD NIIF_INFO = 1;
inline constexpr DWORD NIIF_WARNING = 2;
inline constexpr DWORD NIIF_ERROR = 3;
inline constexpr DWORD NIIF_USER = 4;
inline constexpr DWORD NIIF_LARGE_ICON = 0x20;

// Events, as the callback message's lParam carries them (in its low word from version 4 on).
inline constexpr UINT WM_CONTEXTMENU = 0x007B;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT NIN_SELECT = 0x0400;
inline constexpr UINT NIN_KEYSELECT = 0x0401;
inline constexpr UINT NIN_BALLOONSHOW = 0x0402;
inline constexpr UINT NIN_BALLOONHIDE = 0x0403;
inline constexpr UINT NIN_BALLOONTIMEOUT = 0x0404;
inline constexpr UINT NIN_BALLOONUSERCLICK = 0x0405;

inline constexpr UINT NOTIFYICON_VERSION = 3;
inline constexpr UINT NOTIFYICON_VERSION_4 = 4;

// The size Windows gives the full record (32-bit layout); this record's own layout differs.
inline constexpr DWORD kNotifyIconDataSize = 956;

struct NOTIFYICONDATAW {
  DWORD cbSize = 0;
  HWND hWnd = nullptr;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = nullptr;
  char16_t szTip[128] = {};
  DWORD dwState = 0;
  DWORD dwStateMask = 0;
  char16_t szInfo[256] = {};
  union {
    UINT uTimeout;
    UINT uVersion = 0;
  };
  char16_t szInfoTitle[64] = {};
  DWORD dwInfoFlags = 0;
  GUID guidItem;
  HICON hBalloonIcon = nullptr;
};

// False with the last error set: ERROR_TIMEOUT while the area is away, ERROR_INVALID_WINDOW_HANDLE
// for a window that is gone, ERROR_ALREADY_EXISTS when adding an icon twice, ERROR_NOT_FOUND for
// any other message to an icon that is not there, ERROR_INVALID_PARAMETER for anything else
// malformed (an unknown message or version).
bool Shell_NotifyIconW(DWORD message, const NOTIFYICONDATAW* data);

// A text field of the record (szTip, szInfo, szInfoTitle of `size` units) up to its terminator
// or its end; a lone surrogate becomes U+FFFD.
std::wstring ReadNotifyIconText(const char16_t* field, std::size_t size);

// A notification area in place of the model.
class NotifyAreaBackEnd {
 public:
  virtual ~NotifyAreaBackEnd() = default;
  // Shell_NotifyIconW's work, with its failures.
  virtual bool Notify(DWORD message, const NOTIFYICONDATAW& data) = 0;
};

// Puts a back end in place of the model, or the model back (null). The back end must outlive
// its time in place.
void SetNotifyAreaBackEnd(NotifyAreaBackEnd* back_end);

// The callback message's wParam and lParam that carry `event` to an icon at `version`: the event
// in lParam, and from version 4 on the icon id beside it and the anchor point in wParam.
void GetNotifyIconEventParams(UINT version, UINT id, UINT event, POINTL anchor, WPARAM& wparam,
                              LPARAM& lparam);

struct NotifyBalloon {
  std::wstring title;
  std::wstring text;
  UINT timeout = 0;
  DWORD info_flags = 0;
  HICON icon = nullptr;
};

struct NotifyIconState {
  UINT callback_message = 0;
  HICON icon = nullptr;
  std::wstring tip;
  DWORD state = 0;
  UINT version = 0;
  unsigned focus_count = 0;
  // The balloon on show, if any, and every balloon shown, in order.
  std::optional<NotifyBalloon> balloon;
  std::vector<NotifyBalloon> balloons;
};

// The icon as the area shows it; nothing when it is not there.
std::optional<NotifyIconState> GetNotifyIcon(HWND window, UINT id);

struct NotifyIconCall {
  DWORD message = 0;
  HWND window = nullptr;
  UINT id = 0;
  UINT flags = 0;
  UINT version = 0;
  bool succeeded = false;
};
// Every call made to the model, in order.
std::vector<NotifyIconCall> GetNotifyIconCalls();

// The user acts on the icon: the window gets the icon's callback message, carrying `event`
// (and the icon id and anchor point from version 4 on). A balloon click, time-out or hide also
// takes the balloon away. False when the icon is not there or has no callback message.
bool FireNotifyIconEvent(HWND window, UINT id, UINT event, POINTL anchor = {});

// Takes the area away (its icons are lost and every call fails) or brings it back, which sends
// the registered message "TaskbarCreated" to every live window that has used the area.
void SetNotificationAreaRunning(bool running);

struct NotificationAreaState;

// The area every function above reaches is the process's own, unless a NotificationArea has put
// another in place: a running one without icons, calls or users, for its lifetime and for every
// thread. The area in place before comes back at its end. Made and ended in nested order.
class NotificationArea {
 public:
  NotificationArea();
  ~NotificationArea();
  NotificationArea(const NotificationArea&) = delete;
  NotificationArea& operator=(const NotificationArea&) = delete;

 private:
  std::unique_ptr<NotificationAreaState> area_;
  NotificationAreaState* previous_;
};

}  // namespace Quillbeacon::Platform
